#pragma once

#include <QHash>
#include <QObject>
#include <QString>

class Preferences;

// Per-member playback volume (0..5, 1.0 normal), remembered across visits and restarts.
class PeerVolumeSettings : public QObject
{
    Q_OBJECT
    Q_PROPERTY(bool anyCustomised READ anyCustomised NOTIFY changed)

public:
    explicit PeerVolumeSettings(Preferences &prefs, QObject *parent = nullptr);

    void load();

    double volumeFor(const QString &user) const;
    int percentFor(const QString &user) const;
    bool isMuted(const QString &user) const;
    bool isBoosted(const QString &user) const;
    bool anyCustomised() const;

    // Clamped to 0..5; within 0.04 of normal snaps to exactly 1.0 so a slider can find it.
    void setVolume(const QString &user, double value);
    // Mutes, or restores the volume the member had before it was muted here.
    void toggleMute(const QString &user);
    void reset(const QString &user);
    void resetAll();

    static QString labelFor(double value);

signals:
    void changed();

private:
    void save();
    Preferences &m_prefs;
    QHash<QString, double> _volumes;
    QHash<QString, double> _beforeMute;
};
