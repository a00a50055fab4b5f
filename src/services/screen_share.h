#pragma once

#include <QObject>
#include <QVariantMap>

class Preferences;

// Screen-share quality: height, frame rate and system audio, with the bitrate and upload
// figures the quality sheet shows.
class ScreenShareSettings : public QObject
{
    Q_OBJECT
    Q_PROPERTY(int maxHeight READ maxHeight WRITE setHeight NOTIFY changed)
    Q_PROPERTY(int frameRate READ frameRate WRITE setFps NOTIFY changed)
    Q_PROPERTY(bool systemAudio READ systemAudio WRITE setSystemAudio NOTIFY changed)
    Q_PROPERTY(bool systemAudioSupported READ systemAudioSupported NOTIFY changed)
    Q_PROPERTY(int width READ width NOTIFY changed)
    Q_PROPERTY(int bitrateKbps READ bitrateKbps NOTIFY changed)

public:
    explicit ScreenShareSettings(Preferences &prefs, QObject *parent = nullptr);

    void load();

    int maxHeight() const { return m_maxHeight; }
    int frameRate() const { return m_frameRate; }
    bool systemAudio() const { return m_systemAudio; }
    bool systemAudioSupported() const { return m_systemAudioSupported; }
    int width() const;
    int bitrateKbps() const;

    void setHeight(int value);
    void setFps(int value);
    void setSystemAudio(bool value);
    // The platform gave no audio with the capture: stop offering it for the rest of the run.
    void markSystemAudioUnsupported();

    Q_INVOKABLE double uploadMbps(int roomSize) const;
    Q_INVOKABLE bool isUploadRisky(int roomSize) const;
    Q_INVOKABLE double serverGbPerHour(int roomSize) const;
    QVariantMap mediaConstraintsFor(const QString &sourceId) const;

signals:
    void changed();

private:
    void save();
    Preferences &m_prefs;
    int m_maxHeight = 720;
    int m_frameRate = 15;
    bool m_systemAudio = false;
    bool m_systemAudioSupported = true;
};
