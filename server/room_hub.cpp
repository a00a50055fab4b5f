/*
 * Runs the live voice rooms behind the WebSocket path /ws/{groupId}. accept checks the token's
 * session, the group, membership, bans, the daily allowance and the screen-share cap, then seats
 * one Member per account in a Room. The maps m_rooms, m_byUser and m_bySocket hold the same Member
 * pointers and must stay in step; only removeMember takes a member out of them. A one-second meter
 * (tick) charges talk time and estimated relay bytes, pings, resends quota figures and writes
 * usage to the Store in batches. Incoming messages are relayed or handled as chat, deletes,
 * moderation and screen shares, and the other public methods end or refresh visits.
 */
#include "room_hub.h"

#include "config.h"
#include "crypto.h"

#include <QDateTime>
#include <QJsonArray>
#include <QJsonDocument>
#include <QPointer>
#include <QUrlQuery>
#include <QWebSocket>

#include <algorithm>

namespace {

// Close codes the client sees when the service ends or refuses a visit.
enum CloseCode : int {
    kEnded = 4000,        // kicked, banned, replaced, quota spent
    kBadToken = 1008,     // the standard "policy violation": no valid session
    // Sent when an account joins with its allowance already spent, and when the grace period after
    // exhaustion runs out.
    kQuota = 4002,
    kForbidden = 4003,
    // Used both for an unknown group id at join and for every visit ended by closeGroup.
    kNoGroup = 4004,
    kRoomFull = 4009,
};

// Estimated relay traffic of one member per second of talk: the voice stream goes out
// to and comes back from every other member through the relay at about 32 kbit/s.
constexpr qint64 kBytesPerPeerSecond = 2 * 32000 / 8;

// Write each member's in-memory talk time to the database every this many meter ticks
// (spread over the ticks). A stop writes everything; only a crash can lose up to this much.
constexpr int kFlushTicks = 60;
// Resend the quota figures this often, so the room's clock never drifts far.
constexpr int kQuotaTicks = 30;

// Applied to each accepted socket, so a single incoming frame or message above 1 MiB is not
// accepted.
constexpr qint64 kMaxMessageBytes = 1024 * 1024;

// The client sends no keep-alives of its own, so the service pings: a member whose
// socket died without a close would otherwise stay listed and keep being metered.
constexpr int kPingTicks = 15;
// Three ping intervals of 15 one-second ticks: a member is dropped after missing about three pongs
// in a row.
constexpr qint64 kDeadAfterMs = 45000;

// Orders roles for moderation: admin 3, owner 2, moderator 1, anything else 0. Actions need a
// strictly higher rank than the target's.
int rank(const QString &role)
{
    if (role == QLatin1String("admin"))
        return 3;
    if (role == QLatin1String("owner"))
        return 2;
    if (role == QLatin1String("moderator"))
        return 1;
    return 0;
}

QJsonArray toArray(const QStringList &list)
{
    return QJsonArray::fromStringList(list);
}

// Keeps null and empty apart: a null QString becomes JSON null, while an empty but non-null one
// becomes "".
QJsonValue textOrNull(const QString &s)
{
    return s.isNull() ? QJsonValue() : QJsonValue(s);
}

// IPv4 peers of a dual-stack listener arrive as ::ffff:a.b.c.d; count them as a.b.c.d.
QString plainAddress(const QHostAddress &address)
{
    // For a mapped address toIPv4Address reports success, so the plain dotted form is kept. A
    // native IPv6 peer keeps its usual text form.
    bool isV4 = false;
    const quint32 v4 = address.toIPv4Address(&isV4);
    return isV4 ? QHostAddress(v4).toString() : address.toString();
}

}  // namespace

// One live visit: the socket, the account facts copied at join, and the in-memory quota meter.
struct RoomHub::Member {
    QWebSocket *ws = nullptr;
    qint64 userId = 0;
    qint64 sessionId = 0;
    qint64 groupId = 0;
    QString username;
    bool isAdmin = false;
    bool subscribed = false;
    qint64 subExpiresAt = 0;
    QString avatar;
    QJsonValue style;  // object, or null without a style
    bool hasGif = false;

    // The UTC day the pending usage is charged to. tick moves it forward at midnight only after
    // flushing.
    QString day;
    qint64 usedToday = 0;  // allowance seconds used, including those not yet flushed
    // Seconds and bytes counted since the last flushMember, not yet in the Store.
    qint64 pendingSeconds = 0;
    qint64 pendingBytes = 0;
    // Warning levels already announced today, so each level is sent at most once until a reset
    // clears the set.
    QSet<int> warned;
    // Set when the allowance runs out, so the notice and grace timer happen once. A reset clears
    // it, and the timer then spares the visit.
    bool exhausted = false;
    // Seeded at join so a new member is not judged dead before its first ping.
    qint64 lastPongMs = 0;
};

struct RoomHub::Room {
    qint64 groupId = 0;
    qint64 ownerId = 0;
    QString ownerName;
    QList<Member *> members;  // in order of arrival
    // Username of the member sharing a screen, empty when nobody shares.
    QString sharer;
};

RoomHub::RoomHub(Store &store, const ServerConfig &config, QObject *parent)
    : QObject(parent)
    , m_store(store)
    , m_config(config)
{
    // The meter fires each second, and every member in a room is charged one second per firing.
    m_meter.setInterval(1000);
    connect(&m_meter, &QTimer::timeout, this, &RoomHub::tick);
    m_meter.start();
}

RoomHub::~RoomHub()
{
    // Pending usage is written before the members are deleted. The sockets are children of the hub
    // and go with it.
    flushUsage();
    qDeleteAll(m_bySocket);
    qDeleteAll(m_rooms);
}

QString RoomHub::today()
{
    // The UTC date as YYYY-MM-DD, the key usage is stored under, so the day turns at UTC midnight.
    return QDateTime::currentDateTimeUtc().date().toString(Qt::ISODate);
}

qint64 RoomHub::secondsUntilReset()
{
    // Counts to the next UTC midnight; at 23:59:30 UTC this returns 30.
    const QDateTime now = QDateTime::currentDateTimeUtc();
    const QDateTime midnight(now.date().addDays(1), QTime(0, 0), Qt::UTC);
    return now.secsTo(midnight);
}

qint64 RoomHub::dailyLimit(bool isAdmin, bool subscribed) const
{
    // -1 means no limit. Every caller tests limit < 0 before doing arithmetic with it.
    if (isAdmin)
        return -1;
    return subscribed ? m_store.subDailySeconds() : m_store.freeDailySeconds();
}

QStringList RoomHub::onlineNames(qint64 groupId) const
{
    QStringList out;
    // Returns an empty list when the group has no open room.
    if (Room *room = m_rooms.value(groupId))
        for (Member *m : room->members)
            out.append(m->username);
    return out;
}

void RoomHub::send(Member *m, const QJsonObject &obj)
{
    m->ws->sendTextMessage(QString::fromUtf8(QJsonDocument(obj).toJson(QJsonDocument::Compact)));
}

void RoomHub::broadcast(Room *room, const QJsonObject &obj, Member *except)
{
    // Serialises once and sends the same text to every recipient, skipping except when it is
    // given.
    const QString text = QString::fromUtf8(QJsonDocument(obj).toJson(QJsonDocument::Compact));
    for (Member *m : room->members)
        if (m != except)
            m->ws->sendTextMessage(text);
}

void RoomHub::refuse(QWebSocket *ws, int code, const QString &reason, const QJsonObject &notice)
{
    // The notice goes out before the close, so the client can show why the visit was refused.
    if (!notice.isEmpty())
        ws->sendTextMessage(QString::fromUtf8(QJsonDocument(notice).toJson(QJsonDocument::Compact)));
    ws->close(QWebSocketProtocol::CloseCode(code), reason);
}

void RoomHub::accept(std::unique_ptr<QWebSocket> socket)
{
    // The hub takes ownership through the QObject parent from here on, including for sockets
    // refused below.
    QWebSocket *ws = socket.release();
    ws->setParent(this);
    ws->setMaxAllowedIncomingMessageSize(kMaxMessageBytes);
    // These handlers look the socket up in m_bySocket, so a refused or already removed socket
    // triggers no member work.
    connect(ws, &QWebSocket::disconnected, this, [this, ws] { onDisconnected(ws); });
    connect(ws, &QWebSocket::textMessageReceived, this, [this, ws](const QString &text) { onText(ws, text); });
    connect(ws, &QWebSocket::pong, this, [this, ws] {
        if (Member *m = m_bySocket.value(ws))
            m->lastPongMs = QDateTime::currentMSecsSinceEpoch();
    });

    const QUrl url = ws->requestUrl();
    const QString path = url.path();
    bool idOk = false;
    // "/ws/12" gives 12. "/ws/abc" leaves idOk false and is refused as an unknown group, but only
    // after the token check, so a bad token always wins.
    const qint64 groupId = path.startsWith(QLatin1String("/ws/")) ? path.mid(4).toLongLong(&idOk) : 0;
    const QString token = QUrlQuery(url).queryItemValue(QStringLiteral("token"), QUrl::FullyDecoded);

    const auto session = token.isEmpty() ? std::nullopt : m_store.sessionByDigest(crypto::tokenDigest(token));
    const auto account = session ? m_store.accountById(session->userId) : std::nullopt;
    if (!account) {
        refuse(ws, kBadToken, QStringLiteral("invalid token"));
        return;
    }
    const auto group = idOk ? m_store.group(groupId) : std::nullopt;
    if (!group) {
        refuse(ws, kNoGroup, QStringLiteral("unknown group"));
        return;
    }
    // Private groups admit admins, the owner and listed members. Public groups admit any valid
    // account that is not banned.
    if (!group->isPublic && !account->isAdmin && group->ownerId != account->id && !m_store.isMember(groupId, account->id)) {
        refuse(ws, kForbidden, QStringLiteral("not a member of this group"));
        return;
    }
    if (!account->isAdmin && m_store.hasRole(groupId, account->id, QStringLiteral("banned"))) {
        refuse(ws, kForbidden, QStringLiteral("banned"), QJsonObject {{"type", "room-banned"}});
        return;
    }

    const QString ip = plainAddress(ws->peerAddress());
    const QString day = today();
    m_store.touchSession(session->id, ip);
    m_store.addIp(account->id, day, ip);

    const qint64 now = QDateTime::currentSecsSinceEpoch();
    const bool subscribed = account->subscribed(now);
    Member *previous = m_byUser.value(account->id);
    // The older visit's pending seconds are written first, so the usage read below includes them.
    if (previous)
        flushMember(previous);
    const qint64 limit = dailyLimit(account->isAdmin, subscribed);
    const qint64 used = m_store.usage(account->id, day).quotaSeconds;
    // An account over its allowance is refused outright with no grace. An older visit by the same
    // account is left running.
    if (limit >= 0 && used >= limit) {
        refuse(ws, kQuota, QStringLiteral("daily quota exhausted"),
               QJsonObject {{"type", "quota-exhausted"}, {"grace_seconds", 0}, {"seconds_until_reset", secondsUntilReset()}});
        return;
    }

    Room *room = m_rooms.value(groupId);
    if (room && !room->sharer.isEmpty()) {
        // Members of the same account are left out of the count because they are about to be
        // replaced. With a cap of 4 and four others present, 4 + 1 > 4 refuses.
        const qint64 others = std::count_if(room->members.begin(), room->members.end(),
                                            [&](Member *m) { return m->userId != account->id; });
        // A running share would have to reach the newcomer too, which the cap forbids.
        if (others + 1 > m_config.screenshareCap) {
            // Only the sharer hears who was turned away.
            for (Member *m : room->members)
                if (m->username == room->sharer)
                    send(m, QJsonObject {{"type", "join-blocked"}, {"count", 1}, {"names", QJsonArray {account->username}}});
            refuse(ws, kRoomFull, QStringLiteral("room full while a screen is shared"),
                   QJsonObject {{"type", "admin-alert"},
                                {"text", QStringLiteral("روم پره چون یک نفر داره صفحهاش رو به اشتراک میذاره. کمی بعد دوباره امتحان کن.")}});
            return;
        }
    }

    // One visit per account: the newer device wins and the older one is told why it ends.
    if (previous) {
        // The notice must precede endVisit, which deletes previous.
        send(previous, QJsonObject {{"type", "session-replaced"}});
        m_store.addForcedKick(account->id, day);
        endVisit(previous, kEnded, QStringLiteral("session replaced"));
        // endVisit deletes a room that becomes empty, so the pointer read earlier may be dangling.
        room = m_rooms.value(groupId);
    }

    if (!room) {
        room = new Room;
        room->groupId = groupId;
        room->ownerId = group->ownerId;
        room->ownerName = group->ownerName;
        m_rooms.insert(groupId, room);
    }

    auto *m = new Member;
    m->ws = ws;
    m->userId = account->id;
    m->sessionId = session->id;
    m->groupId = groupId;
    m->username = account->username;
    m->isAdmin = account->isAdmin;
    m->subscribed = subscribed;
    m->subExpiresAt = account->subExpiresAt;
    m->avatar = account->avatar;
    m->style = m_store.hasBubbleStyle(account->id) ? QJsonValue(m_store.bubbleStyle(account->id)) : QJsonValue();
    m->hasGif = account->hasGif;
    m->day = day;
    m->usedToday = used;
    m->lastPongMs = QDateTime::currentMSecsSinceEpoch();

    // room-info is built before the newcomer is appended, and peer-joined is broadcast before it
    // too. The newcomer sees only the others and gets no join notice about itself.
    send(m, roomInfo(room, m));
    broadcast(room, QJsonObject {{"type", "peer-joined"}, {"username", m->username}, {"avatar", textOrNull(m->avatar)},
                                 {"bubble_style", m->style}, {"animated_avatar", m->hasGif}});
    room->members.append(m);
    m_byUser.insert(m->userId, m);
    m_bySocket.insert(ws, m);
    // Figures are sent at once, and checkQuota may warn straight away if little allowance remains.
    send(m, quotaFigures(m));
    checkQuota(m);
}

QString RoomHub::roleOf(Room *room, Member *m)
{
    if (m->isAdmin)
        return QStringLiteral("admin");
    if (m->userId == room->ownerId)
        return QStringLiteral("owner");
    // Moderator status is read from the Store on each call, so granted roles take effect without a
    // rejoin.
    if (m_store.hasRole(room->groupId, m->userId, QStringLiteral("moderator")))
        return QStringLiteral("moderator");
    return QStringLiteral("member");
}

QJsonObject RoomHub::roomInfo(Room *room, Member *me)
{
    QJsonArray members;
    QJsonObject avatars, styles, animated;
    for (Member *m : room->members) {
        if (m == me)
            continue;
        members.append(m->username);
        avatars.insert(m->username, textOrNull(m->avatar));
        styles.insert(m->username, m->style);
        animated.insert(m->username, m->hasGif);
    }
    QJsonObject info {
        {"type", "room-info"},
        {"members", members},
        {"owner", textOrNull(room->ownerName)},
        {"screenshare_sharer", room->sharer.isEmpty() ? QJsonValue() : QJsonValue(room->sharer)},
        {"can_screenshare", m_config.screenshareEnabled && (me->isAdmin || me->subscribed)},
        {"screenshare_cap", m_config.screenshareCap},
        {"my_role", roleOf(room, me)},
        {"avatars", avatars},
        {"bubble_styles", styles},
        {"animated_avatars", animated},
    };
    const QJsonObject state = roomState(room);
    // Copies the three role lists from roomState, so room-info and room-state always agree.
    for (const char *k : {"moderators", "muted", "bans"})
        info.insert(QLatin1String(k), state.value(QLatin1String(k)));
    return info;
}

QJsonObject RoomHub::roomState(Room *room, const QJsonObject &lastAction)
{
    QJsonObject state {
        {"type", "room-state"},
        {"moderators", toArray(m_store.roleNames(room->groupId, QStringLiteral("moderator")))},
        {"muted", toArray(m_store.roleNames(room->groupId, QStringLiteral("muted")))},
        {"bans", toArray(m_store.roleNames(room->groupId, QStringLiteral("banned")))},
    };
    // last_action is present only on broadcasts that follow a moderation action.
    if (!lastAction.isEmpty())
        state.insert("last_action", lastAction);
    return state;
}

QJsonObject RoomHub::quotaFigures(Member *m) const
{
    const qint64 limit = dailyLimit(m->isAdmin, m->subscribed);
    return QJsonObject {
        {"type", "quota"},
        {"remaining_seconds", limit < 0 ? QJsonValue() : QJsonValue(std::max<qint64>(0, limit - m->usedToday))},
        {"seconds_until_reset", secondsUntilReset()},
    };
}

void RoomHub::checkQuota(Member *m)
{
    const qint64 limit = dailyLimit(m->isAdmin, m->subscribed);
    if (limit < 0 || m->exhausted)
        return;
    const qint64 remaining = limit - m->usedToday;
    // Remaining is zero or below: the member gets graceSeconds more time, then the timer ends the
    // visit.
    if (remaining <= 0) {
        m->exhausted = true;
        send(m, QJsonObject {{"type", "quota-exhausted"}, {"grace_seconds", m_config.graceSeconds},
                             {"seconds_until_reset", secondsUntilReset()}});
        QPointer<QWebSocket> ws(m->ws);
        // QPointer and the m_bySocket lookup guard against the socket or member having gone before
        // the timer fires. A negative grace counts as zero.
        QTimer::singleShot(std::max(0, m_config.graceSeconds) * 1000, this, [this, ws] {
            Member *still = ws ? m_bySocket.value(ws) : nullptr;
            // A quota reset during the grace period lets the visit go on.
            if (still && still->exhausted)
                endVisit(still, kQuota, QStringLiteral("daily quota exhausted"));
        });
        return;
    }
    // Only the smallest newly crossed level is announced: a late join below several
    // levels gets one warning, not a burst.
    int crossed = 0;
    // With levels 300 and 60 and a join at 50 seconds remaining, both are marked warned but only
    // level 60 is sent.
    for (int level : m_config.warningLevels) {
        if (remaining <= level && !m->warned.contains(level)) {
            m->warned.insert(level);
            if (crossed == 0 || level < crossed)
                crossed = level;
        }
    }
    if (crossed > 0)
        send(m, QJsonObject {{"type", "quota-warning"}, {"remaining_seconds", remaining}, {"level", crossed}});
}

void RoomHub::flushMember(Member *m)
{
    // Members with nothing pending cost no database call.
    if (m->pendingSeconds == 0 && m->pendingBytes == 0)
        return;
    m_store.addUsage(m->userId, m->day, m->pendingSeconds, m->pendingBytes);
    m->pendingSeconds = 0;
    m->pendingBytes = 0;
}

void RoomHub::flushUsage(qint64 userId)
{
    if (Member *m = m_byUser.value(userId))
        flushMember(m);
}

void RoomHub::flushUsage()
{
    // Each member is written inside one transaction instead of one transaction per member.
    m_store.begin();
    for (Member *m : std::as_const(m_bySocket))
        flushMember(m);
    m_store.commit();
}

void RoomHub::tick()
{
    ++m_ticks;
    const QString day = today();
    const qint64 now = QDateTime::currentSecsSinceEpoch();
    for (Room *room : std::as_const(m_rooms)) {
        // The relay estimate scales with the other members: in a room of 3, each member adds 2 ×
        // 8000 = 16000 bytes per second.
        const qint64 peers = room->members.size() - 1;
        for (Member *m : room->members) {
            if (m->day != day) {
                // The daily reset: yesterday's seconds go to yesterday, today starts at zero.
                flushMember(m);
                m->day = day;
                m->usedToday = 0;
                m->warned.clear();
                m->exhausted = false;
                send(m, quotaFigures(m));
            }
            // Expiry is checked every tick against the stored end time, and the new, lower
            // allowance is sent at once.
            if (m->subscribed && m->subExpiresAt <= now) {
                m->subscribed = false;
                send(m, QJsonObject {{"type", "subscription-expired"}});
                send(m, quotaFigures(m));
            }
            m->pendingSeconds += 1;
            m->pendingBytes += peers * kBytesPerPeerSecond;
            m->usedToday += 1;
        }
    }
    // Quota checks may end visits, which edits the rooms: work on a copy.
    const QList<Member *> all = m_bySocket.values();
    const qint64 nowMs = QDateTime::currentMSecsSinceEpoch();
    for (Member *m : all) {
        if (!m_bySocket.contains(m->ws))
            continue;
        // The member is removed before the abort, so the disconnected handler finds nothing left
        // to remove and only deletes the socket.
        if (nowMs - m->lastPongMs > kDeadAfterMs) {
            QWebSocket *ws = m->ws;
            removeMember(m, QStringLiteral("peer-left"));
            ws->abort();
            continue;
        }
        // Periodic work is spread over the ticks by account, so a thousand members never
        // all get their ping, figures or database write in the same tick.
        const qint64 phase = m_ticks + m->userId;
        if (phase % kPingTicks == 0)
            m->ws->ping();
        if (phase % kQuotaTicks == 0)
            send(m, quotaFigures(m));
        checkQuota(m);
    }
    // Each member is flushed once every 60 ticks on its own phase, all inside one transaction per
    // tick.
    m_store.begin();
    for (Member *m : std::as_const(m_bySocket))
        if ((m_ticks + m->userId) % kFlushTicks == 0)
            flushMember(m);
    m_store.commit();
}

void RoomHub::removeMember(Member *m, const QString &leftType)
{
    Room *room = m_rooms.value(m->groupId);
    // Usage is flushed before the member is deleted, so counted seconds are not lost.
    flushMember(m);
    m_bySocket.remove(m->ws);
    // The entry is left alone when it points to another Member of the same account.
    if (m_byUser.value(m->userId) == m)
        m_byUser.remove(m->userId);
    if (room) {
        room->members.removeOne(m);
        broadcast(room, QJsonObject {{"type", leftType}, {"username", m->username}});
        // A sharer who leaves ends the share, and the rest are told.
        if (room->sharer == m->username) {
            room->sharer.clear();
            broadcast(room, QJsonObject {{"type", "screenshare-state"}, {"active", false}, {"sharer", m->username}});
        }
        // Empty rooms are deleted here. Callers holding a Room pointer across this call must look
        // it up again.
        if (room->members.isEmpty()) {
            m_rooms.remove(room->groupId);
            delete room;
        }
    }
    delete m;
}

void RoomHub::endVisit(Member *m, int code, const QString &reason)
{
    QWebSocket *ws = m->ws;
    // The member is removed before closing, so the disconnected handler that follows only
    // schedules the socket's deletion.
    removeMember(m, QStringLiteral("peer-left"));
    ws->close(QWebSocketProtocol::CloseCode(code), reason);
}

void RoomHub::onDisconnected(QWebSocket *ws)
{
    if (Member *m = m_bySocket.value(ws))
        removeMember(m, QStringLiteral("peer-left"));
    ws->deleteLater();
}

void RoomHub::onText(QWebSocket *ws, const QString &text)
{
    Member *m = m_bySocket.value(ws);
    // Text from sockets that were refused or have left the call is ignored, as are non-object JSON
    // and unknown types.
    if (!m)
        return;
    const QJsonDocument doc = QJsonDocument::fromJson(text.toUtf8());
    if (!doc.isObject())
        return;
    const QJsonObject msg = doc.object();
    const QString type = msg.value("type").toString();
    if (type == QLatin1String("offer") || type == QLatin1String("answer") || type == QLatin1String("ice-candidate"))
        handleForward(m, msg);
    else if (type == QLatin1String("chat"))
        handleChat(m, msg);
    else if (type == QLatin1String("delete-message"))
        handleDelete(m, msg);
    else if (type.startsWith(QLatin1String("mod-")))
        handleModeration(m, type, msg);
    else if (type == QLatin1String("screenshare-start"))
        handleScreenShare(m, true);
    else if (type == QLatin1String("screenshare-stop"))
        handleScreenShare(m, false);
    else if (type == QLatin1String("leave-call"))
        removeMember(m, QStringLiteral("peer-left-call"));
}

// msg is taken by value so it can be rewritten before forwarding. An unknown target drops it
// silently.
void RoomHub::handleForward(Member *m, QJsonObject msg)
{
    Room *room = m_rooms.value(m->groupId);
    const QString target = msg.value("target").toString();
    if (!room || target.isEmpty() || target == m->username)
        return;
    for (Member *to : room->members) {
        if (to->username == target) {
            // The sender never names itself: "from" is always the authenticated account.
            msg.remove(QStringLiteral("target"));
            msg.insert(QStringLiteral("from"), m->username);
            send(to, msg);
            return;
        }
    }
}

void RoomHub::handleChat(Member *m, const QJsonObject &msg)
{
    Room *room = m_rooms.value(m->groupId);
    const QString content = msg.value("content").toString().trimmed();
    // Content is trimmed before the length check, so blank messages and surrounding whitespace
    // never count.
    if (!room || content.isEmpty() || content.size() > m_config.maxChatLength)
        return;
    std::optional<qint64> replyTo;
    QString replyUsername, replyContent;
    if (msg.value("reply_to").isDouble()) {
        const auto quoted = m_store.message(qint64(msg.value("reply_to").toDouble()));
        // A reply only links to a message of the same group. Otherwise the chat is sent as a plain
        // message.
        if (quoted && quoted->groupId == m->groupId) {
            replyTo = quoted->id;
            replyUsername = quoted->username;
            replyContent = quoted->content;
        }
    }
    // Seconds since the epoch with a millisecond fraction: 1500 ms gives 1.5.
    const double createdAt = double(QDateTime::currentMSecsSinceEpoch()) / 1000.0;
    const auto id = m_store.addMessage(m->groupId, m->userId, content, createdAt, replyTo, replyUsername);
    // A failed insert broadcasts nothing.
    if (!id)
        return;
    broadcast(room, QJsonObject {
                        {"type", "chat"},
                        {"id", *id},
                        {"username", m->username},
                        {"content", content},
                        {"created_at", createdAt},
                        {"reply_to", replyTo ? QJsonValue(*replyTo) : QJsonValue()},
                        {"reply_username", textOrNull(replyUsername)},
                        {"reply_content", textOrNull(replyContent)},
                    });
}

void RoomHub::handleDelete(Member *m, const QJsonObject &msg)
{
    Room *room = m_rooms.value(m->groupId);
    if (!room || !msg.value("message_id").isDouble())
        return;
    const auto target = m_store.message(qint64(msg.value("message_id").toDouble()));
    if (!target || target->groupId != m->groupId)
        return;
    // Authors may always delete their own messages.
    if (target->userId != m->userId) {
        // Same rule as the client's: strictly above the author's rank in this room.
        const int mine = rank(roleOf(room, m));
        const int theirs = target->userId == room->ownerId ? 2
            : m_store.hasRole(room->groupId, target->userId, QStringLiteral("moderator")) ? 1 : 0;
        // A moderator (1) may delete a member's (0) message, but not another moderator's or the
        // owner's. Plain members may delete nothing of others.
        if (mine == 0 || mine <= theirs) {
            send(m, QJsonObject {{"type", "mod-denied"}, {"reason", "insufficient_rank"}});
            return;
        }
    }
    m_store.deleteMessage(target->id);
    broadcast(room, QJsonObject {{"type", "message-deleted"}, {"id", target->id}});
}

void RoomHub::handleModeration(Member *m, const QString &type, const QJsonObject &msg)
{
    static const QStringList known {"mod-grant", "mod-revoke", "mod-mute", "mod-unmute", "mod-kick", "mod-ban", "mod-unban"};
    Room *room = m_rooms.value(m->groupId);
    if (!room || !known.contains(type))
        return;
    auto deny = [&](const char *reason) { send(m, QJsonObject {{"type", "mod-denied"}, {"reason", reason}}); };

    // Targets are looked up by account name, so a target does not have to be present in the room.
    const auto target = m_store.accountByName(msg.value("target").toString());
    if (!target)
        return deny("unknown_target");
    if (target->isAdmin)
        return deny("target_is_admin");
    if (target->id == m->userId)
        return deny("self");
    const int mine = rank(roleOf(room, m));
    const int theirs = target->id == room->ownerId ? 2
        : m_store.hasRole(room->groupId, target->id, QStringLiteral("moderator")) ? 1 : 0;
    const bool rolesChange = type == QLatin1String("mod-grant") || type == QLatin1String("mod-revoke");
    // grant and revoke need owner rank or higher, and the other actions need moderator rank. A
    // moderator muting a member passes, and a moderator granting is denied.
    if (mine <= theirs || mine < (rolesChange ? 2 : 1))
        return deny("insufficient_rank");

    Member *present = nullptr;
    for (Member *other : room->members)
        if (other->userId == target->id)
            present = other;

    // "mod-kick" gives "kick".
    const QString action = type.mid(4);
    if (action == QLatin1String("grant") || action == QLatin1String("revoke"))
        m_store.setRole(room->groupId, target->id, QStringLiteral("moderator"), action == QLatin1String("grant"));
    else if (action == QLatin1String("mute") || action == QLatin1String("unmute"))
        m_store.setRole(room->groupId, target->id, QStringLiteral("muted"), action == QLatin1String("mute"));
    else if (action == QLatin1String("ban") || action == QLatin1String("unban"))
        m_store.setRole(room->groupId, target->id, QStringLiteral("banned"), action == QLatin1String("ban"));
    else if (action == QLatin1String("kick") && !present)
        return deny("not_in_room");

    // The ban is already stored before the present visit is ended, so a quick rejoin is refused.
    if (present && (action == QLatin1String("kick") || action == QLatin1String("ban"))) {
        send(present, QJsonObject {{"type", action == QLatin1String("kick") ? "room-kicked" : "room-banned"}});
        endVisit(present, kEnded, action == QLatin1String("kick") ? QStringLiteral("kicked") : QStringLiteral("banned"));
        // Ending the last visit may have deleted the room, and then nobody is left to inform.
        room = m_rooms.value(m->groupId);
        if (!room)
            return;
    }
    broadcast(room, roomState(room, QJsonObject {{"by", m->username}, {"action", action}, {"target", target->username}}));
}

void RoomHub::handleScreenShare(Member *m, bool start)
{
    Room *room = m_rooms.value(m->groupId);
    if (!room)
        return;
    if (!start) {
        // Only the current sharer can stop a share.
        if (room->sharer == m->username) {
            room->sharer.clear();
            broadcast(room, QJsonObject {{"type", "screenshare-state"}, {"active", false}, {"sharer", m->username}});
        }
        return;
    }
    if (!m_config.screenshareEnabled || !(m->isAdmin || m->subscribed)) {
        send(m, QJsonObject {{"type", "screenshare-denied"}, {"reason", "not_subscribed"}});
        return;
    }
    if (!room->sharer.isEmpty() && room->sharer != m->username) {
        send(m, QJsonObject {{"type", "screenshare-denied"}, {"reason", "already_sharing"}, {"sharer", room->sharer}});
        return;
    }
    // Same cap as at join: with a cap of 4, a room of 5 cannot start a share.
    if (room->members.size() > m_config.screenshareCap) {
        send(m, QJsonObject {{"type", "screenshare-denied"}, {"reason", "room_too_large"}, {"cap", m_config.screenshareCap}});
        return;
    }
    room->sharer = m->username;
    broadcast(room, QJsonObject {{"type", "screenshare-state"}, {"active", true}, {"sharer", m->username}});
}

void RoomHub::closeGroup(qint64 groupId)
{
    Room *room = m_rooms.value(groupId);
    if (!room)
        return;
    // A copy is needed because each endVisit edits room->members and the last one deletes the
    // room.
    const QList<Member *> members = room->members;
    for (Member *m : members)
        endVisit(m, kNoGroup, QStringLiteral("group deleted"));
}

void RoomHub::dropUser(qint64 userId)
{
    if (Member *m = m_byUser.value(userId))
        endVisit(m, kBadToken, QStringLiteral("account removed"));
}

void RoomHub::dropSession(qint64 sessionId)
{
    // Sessions are not indexed, so every member is scanned.
    const QList<Member *> all = m_bySocket.values();
    for (Member *m : all)
        if (m->sessionId == sessionId)
            endVisit(m, kBadToken, QStringLiteral("session revoked"));
}

void RoomHub::reloadQuota(std::optional<qint64> userId)
{
    const QList<Member *> all = m_bySocket.values();
    for (Member *m : all) {
        if (userId && m->userId != *userId)
            continue;
        // The Store holds only flushed seconds, so the unflushed ones are added back. A reset done
        // in the Store therefore still keeps today's unsaved talk.
        m->usedToday = m_store.usage(m->userId, m->day).quotaSeconds + m->pendingSeconds;
        m->warned.clear();
        // Clearing exhausted also spares a visit whose grace timer is still running.
        m->exhausted = false;
        send(m, quotaFigures(m));
        checkQuota(m);
    }
}

void RoomHub::reloadAccount(qint64 userId)
{
    Member *m = m_byUser.value(userId);
    const auto account = m ? m_store.accountById(userId) : std::nullopt;
    if (!account)
        return;
    const bool wasSubscribed = m->subscribed;
    m->isAdmin = account->isAdmin;
    m->subExpiresAt = account->subExpiresAt;
    m->subscribed = account->subscribed(QDateTime::currentSecsSinceEpoch());
    if (wasSubscribed && !m->subscribed)
        send(m, QJsonObject {{"type", "subscription-expired"}});
    // The new admin or subscription state changes the limit, so the quota figures are recomputed
    // and sent again.
    reloadQuota(userId);
}
