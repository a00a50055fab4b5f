/*
 * A QObject whose public fields back its properties, all announcing changes through one changed
 * signal. Tests can set the fields directly and then call touch, or flip flags through the slots,
 * which notify by themselves.
 */
#pragma once

#include <QObject>
#include <QStringList>
#include <QVariant>

// A stand-in for the room session as the call hub sees it.
class FakeRoom : public QObject
{
    Q_OBJECT
    Q_PROPERTY(QStringList peers MEMBER peers NOTIFY changed)
    Q_PROPERTY(QVariant latencyMs MEMBER latencyMs NOTIFY changed)
    Q_PROPERTY(bool isMuted MEMBER isMuted NOTIFY changed)
    Q_PROPERTY(bool isDeafened MEMBER isDeafened NOTIFY changed)
    Q_PROPERTY(State state MEMBER state NOTIFY changed)
    Q_PROPERTY(double myLevel MEMBER myLevel NOTIFY changed)

public:
    enum class State { waitingForPeers, connecting, relayed, reconnecting, failed, disconnected };
    Q_ENUM(State)

    QStringList peers;
    QVariant latencyMs;
    bool isMuted = false;
    bool isDeafened = false;
    State state = State::waitingForPeers;
    double myLevel = 0;
    int leaves = 0;

    // Plain field assignments emit nothing, so after setting fields directly a test calls this to
    // announce them.
    void touch() { emit changed(); }

public slots:
    // Each toggle flips its flag and emits changed immediately.
    void toggleMute()
    {
        isMuted = !isMuted;
        emit changed();
    }
    void toggleDeafen()
    {
        isDeafened = !isDeafened;
        emit changed();
    }

signals:
    void changed();
};
