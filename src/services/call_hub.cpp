/*
 * Mirrors one open call for the tray through a process-wide hub that QML also reaches as a
 * singleton. `registerRoom` drops any earlier room, keeps the new room and its leave action,
 * relays the room's `changed()` signal as the hub's own, and unregisters on its own when the room
 * is destroyed. The getters read the room's properties by name on every call and fall back to
 * empty values when no room is held. `leaveCall` runs the stored leave action, and the toggles
 * invoke the room's slots by name.
 */
#include "call_hub.h"

#include <QJSEngine>
#include <QMetaProperty>
#include <QStringList>

CallHub::CallHub(QObject *parent) : QObject(parent) {}

CallHub *CallHub::instance()
{
    // Created on first use and shared by C++ and QML through `create`.
    static CallHub *hub = new CallHub;
    return hub;
}

CallHub *CallHub::create(QQmlEngine *, QJSEngine *)
{
    // C++ ownership stops the QML engine from deleting the shared hub when it is torn down.
    QJSEngine::setObjectOwnership(instance(), QJSEngine::CppOwnership);
    return instance();
}

void CallHub::clear()
{
    // Both connections to the previous room are cut first, so a replaced room can no longer
    // trigger `changed()` or `unregister`.
    disconnect(m_roomChanged);
    disconnect(m_roomGone);
    m_room = nullptr;
    m_roomIdentity = nullptr;
    m_roomName.clear();
    m_leave = nullptr;
}

void CallHub::registerRoom(QObject *room, LeaveAction onLeave, const QString &roomName)
{
    clear();
    m_room = room;
    m_roomIdentity = room;
    m_roomName = roomName;
    m_leave = std::move(onLeave);
    if (room) {
        // The room's `changed()` is tied signal-to-signal to the hub's; a room without that signal
        // is never relayed, and the hub only re-emits on registration and unregistration.
        const int signal = room->metaObject()->indexOfSignal("changed()");
        if (signal >= 0)
            m_roomChanged = connect(room, room->metaObject()->method(signal), this,
                                    metaObject()->method(metaObject()->indexOfSignal("changed()")));
        // A room destroyed without unregistering must not leave a dangling call behind.
        m_roomGone = connect(room, &QObject::destroyed, this, [this, room] { unregister(room); });
    }
    emit changed();
}

void CallHub::registerRoom(QObject *room, const QJSValue &onLeave, const QString &roomName)
{
    LeaveAction leave;
    if (onLeave.isCallable()) {
        // A non-callable value leaves the action empty, so `leaveCall` then does nothing.
        leave = [onLeave]() -> QCoro::Task<void> {
            QJSValue(onLeave).call();
            co_return;
        };
    }
    registerRoom(room, std::move(leave), roomName);
}

void CallHub::unregister(QObject *room)
{
    // Compared by identity: a room being destroyed is no longer in the QPointer.
    if (!room || room != m_roomIdentity)
        return;
    clear();
    emit changed();
}

int CallHub::participantCount() const
{
    if (!m_room)
        return 0;
    // Adds one for the local user, so peers ["a","b"] gives 3.
    return int(m_room->property("peers").toStringList().size()) + 1;
}

bool CallHub::isMuted() const
{
    return m_room && m_room->property("isMuted").toBool();
}

bool CallHub::isDeafened() const
{
    return m_room && m_room->property("isDeafened").toBool();
}

std::optional<int> CallHub::latencyMs() const
{
    if (!m_room)
        return std::nullopt;
    const QVariant v = m_room->property("latencyMs");
    // A missing or null property reads as no latency, and so does a value that does not convert to
    // an int.
    if (!v.isValid() || v.isNull())
        return std::nullopt;
    bool ok = false;
    const int ms = v.toInt(&ok);
    return ok ? std::optional<int>(ms) : std::nullopt;
}

QString CallHub::stateName() const
{
    if (!m_room)
        return {};
    const QMetaObject *meta = m_room->metaObject();
    const int index = meta->indexOfProperty("state");
    if (index < 0)
        return {};
    const QMetaProperty property = meta->property(index);
    const QVariant value = property.read(m_room);
    // An enum property is reported by its key name, not by its number.
    if (property.isEnumType())
        return QString::fromLatin1(property.enumerator().valueToKey(value.toInt()));
    return value.toString();
}

QString CallHub::tooltip() const
{
    if (!m_room)
        return QStringLiteral("Quavel");
    // For example: "Quavel — {roomName} · 3 نفر · 42ms", followed by the mute and deafen parts
    // when they apply.
    QStringList parts{QStringLiteral("Quavel — %1").arg(m_roomName), QStringLiteral("%1 نفر").arg(participantCount())};
    if (const auto ms = latencyMs())
        parts << QStringLiteral("%1ms").arg(*ms);
    if (isMuted())
        parts << QStringLiteral("میکروفون بسته");
    if (isDeafened())
        parts << QStringLiteral("صدا بسته");
    return parts.join(QStringLiteral(" · "));
}

QCoro::Task<void> CallHub::leaveCall()
{
    // The action is copied first, so a `clear()` that runs during the await cannot destroy the
    // function that is being run.
    if (LeaveAction leave = m_leave)
        co_await leave();
}

void CallHub::toggleMute()
{
    if (m_room)
        QMetaObject::invokeMethod(m_room, "toggleMute");
}

void CallHub::toggleDeafen()
{
    if (m_room)
        QMetaObject::invokeMethod(m_room, "toggleDeafen");
}
