#pragma once

#include <QJSValue>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QtQml/qqmlregistration.h>
#include <QCoroTask>
#include <functional>
#include <optional>

class QQmlEngine;
class QJSEngine;

// Mirrors the one open call for the tray: the room screen registers its room session
// while it is open, and every change of that room is announced again here.
//
// The hub reads the room through its properties ("peers", "latencyMs", "isMuted",
// "isDeafened", "state") and its "changed()" signal, and drives it through
// "toggleMute()" and "toggleDeafen()", so it needs nothing else of the room.
class CallHub : public QObject
{
    Q_OBJECT
    QML_ELEMENT
    QML_SINGLETON

    Q_PROPERTY(bool inCall READ inCall NOTIFY changed)
    Q_PROPERTY(QString roomName READ roomName NOTIFY changed)
    Q_PROPERTY(int participantCount READ participantCount NOTIFY changed)

public:
    using LeaveAction = std::function<QCoro::Task<void>()>;

    static CallHub *instance();
    static CallHub *create(QQmlEngine *, QJSEngine *);

    // ("register" is a C++ keyword.) A newer registration replaces an older one.
    void registerRoom(QObject *room, LeaveAction onLeave, const QString &roomName);
    // For the room screen in QML: `onLeave` is a function that closes the screen.
    Q_INVOKABLE void registerRoom(QObject *room, const QJSValue &onLeave, const QString &roomName);
    // Does nothing unless `room` is the registered one.
    Q_INVOKABLE void unregister(QObject *room);

    QObject *room() const { return m_room; }
    bool inCall() const { return m_room != nullptr; }
    QString roomName() const { return m_roomName; }
    int participantCount() const;
    bool isMuted() const;
    bool isDeafened() const;
    std::optional<int> latencyMs() const;
    // The name of the room's connection state ("relayed", "waitingForPeers", ...), or "".
    QString stateName() const;
    QString tooltip() const;

    QCoro::Task<void> leaveCall();
    Q_INVOKABLE void toggleMute();
    Q_INVOKABLE void toggleDeafen();

signals:
    void changed();

private:
    explicit CallHub(QObject *parent = nullptr);
    void clear();

    QPointer<QObject> m_room;
    const QObject *m_roomIdentity = nullptr;
    QString m_roomName;
    LeaveAction m_leave;
    QMetaObject::Connection m_roomChanged;
    QMetaObject::Connection m_roomGone;
};
