#include "rest_api.h"

#include "config.h"
#include "crypto.h"
#include "json_body.h"
#include "room_hub.h"

#include <QCryptographicHash>
#include <QDateTime>
#include <QJsonArray>
#include <QJsonDocument>
#include <QtConcurrent>
#include <QRegularExpression>
#include <QVersionNumber>
#include <QWebSocket>

#include <cmath>
#include <future>
#include <memory>

using Status = QHttpServerResponder::StatusCode;
using Method = QHttpServerRequest::Method;

namespace {

// How many members a group's preview names.
constexpr int kPreviewNames = 5;
// Account sharing is suspected when the account pushed its own earlier device out of a
// room at least this many times today, from at least two different addresses.
constexpr int kSuspectKicks = 3;
constexpr int kSuspectIps = 2;
constexpr qint64 kDay = 86400;
constexpr int kExpiringSoonDays = 3;

const QStringList kPatterns {"none", "dots", "cross", "diamond", "star", "heart", "stripes", "skull", "creeper"};
const QStringList kDecorations {"none", "leaves", "diamonds", "fire", "stars", "flowers", "snow", "crown", "orbit", "creeper"};

QHttpServerResponse error(Status status, const QString &detail)
{
    return QHttpServerResponse(QJsonObject {{"detail", detail}}, status);
}

QHttpServerResponse unprocessable(const QJsonArray &errors)
{
    return QHttpServerResponse(QJsonObject {{"detail", errors}}, Status::UnprocessableEntity);
}

// An answer known at once, in the shape of the handlers that wait for the thread pool.
QFuture<QHttpServerResponse> ready(Status status, const QJsonObject &body)
{
    return QtConcurrent::run([status, body] { return QHttpServerResponse(body, status); });
}

QFuture<QHttpServerResponse> readyError(Status status, const QString &detail)
{
    return ready(status, QJsonObject {{"detail", detail}});
}

// Runs f on the main thread (where the database connection lives) and waits for its
// answer; called from pool threads after the slow password work. QHttpServer 6.4 crashes on
// futures continued with a context object, so the pool task itself waits instead.
template<typename F>
QHttpServerResponse onMainThread(QObject *context, F f)
{
    auto done = std::make_shared<std::promise<QHttpServerResponse>>();
    auto answer = done->get_future();
    QMetaObject::invokeMethod(context, [done, f]() mutable { done->set_value(f()); }, Qt::QueuedConnection);
    if (answer.wait_for(std::chrono::seconds(20)) != std::future_status::ready)
        return error(Status::ServiceUnavailable, QStringLiteral("Service is shutting down"));
    return answer.get();
}

QHttpServerResponse ok()
{
    return QHttpServerResponse(QJsonObject {{"ok", true}});
}

QJsonValue textOrNull(const QString &s)
{
    return s.isNull() ? QJsonValue() : QJsonValue(s);
}

qint64 now() { return QDateTime::currentSecsSinceEpoch(); }

std::optional<int> daysLeft(const Account &a)
{
    if (!a.subscribed(now()))
        return std::nullopt;
    return int((a.subExpiresAt - now() + kDay - 1) / kDay);
}

QString clientAddress(const QHttpServerRequest &req)
{
    QHostAddress a = req.remoteAddress();
    bool isV4 = false;
    const quint32 v4 = a.toIPv4Address(&isV4);
    return isV4 ? QHostAddress(v4).toString() : a.toString();
}

// "#RRGGBB", "RRGGBB", "#AARRGGBB" or "AARRGGBB" → "#AARRGGBB"; empty on anything else.
QString normaliseColour(const QString &text)
{
    QString s = text;
    s.remove(QLatin1Char('#'));
    s = s.trimmed();
    static const QRegularExpression hex(QStringLiteral("^[0-9A-Fa-f]+$"));
    if (!hex.match(s).hasMatch() || (s.size() != 6 && s.size() != 8))
        return {};
    if (s.size() == 6)
        s.prepend(QStringLiteral("FF"));
    return QLatin1Char('#') + s.toUpper();
}

}  // namespace

QString validateUsername(const QString &name)
{
    if (name.size() < 3 || name.size() > 32)
        return QStringLiteral("Username must be 3 to 32 characters");
    for (QChar c : name)
        if (!c.isLetterOrNumber() && c != QLatin1Char('_') && c != QLatin1Char('.') && c != QLatin1Char('-'))
            return QStringLiteral("Username may contain only letters, digits, '_', '.' and '-'");
    return {};
}

QString validatePassword(const QString &password)
{
    if (password.size() < 6 || password.size() > 128)
        return QStringLiteral("Password must be 6 to 128 characters");
    return {};
}

#define REQUIRE_CALLER(var)                                                    \
    const auto var = caller(req);                                              \
    if (!var)                                                                  \
        return error(Status::Unauthorized, QStringLiteral("Not authenticated"));
#define REQUIRE_ADMIN(var)                                                     \
    REQUIRE_CALLER(var)                                                        \
    if (!var->account.isAdmin)                                                 \
        return error(Status::Forbidden, QStringLiteral("Administrators only"));
#define REQUIRE_BODY(body)                                                     \
    if (!body.ok())                                                            \
        return unprocessable(body.errors());

RestApi::RestApi(QHttpServer &server, Store &store, RoomHub &hub, const ServerConfig &config)
    : m_server(server)
    , m_store(store)
    , m_hub(hub)
    , m_config(config)
{
    auto bind = [this](auto fn) { return [this, fn](const QHttpServerRequest &req) { return (this->*fn)(req); }; };

    server.route("/api/register", Method::Post, bind(&RestApi::registerAccount));
    server.route("/api/login", Method::Post, bind(&RestApi::login));
    server.route("/api/me", Method::Get, bind(&RestApi::me));
    server.route("/api/me", Method::Put, bind(&RestApi::updateMe));
    server.route("/api/registration-status", Method::Get, [this](const QHttpServerRequest &) {
        return QHttpServerResponse(QJsonObject {{"enabled", m_store.registrationOpen()}});
    });
    server.route("/api/sessions", Method::Get, bind(&RestApi::sessions));
    server.route("/api/sessions/revoke", Method::Post, bind(&RestApi::revokeSession));

    server.route("/api/groups/public", Method::Get, bind(&RestApi::listGroups));
    server.route("/api/groups", Method::Post, bind(&RestApi::createGroup));
    server.route("/api/groups/join-by-token", Method::Post, bind(&RestApi::joinByToken));
    server.route("/api/groups/<arg>", Method::Delete,
                 [this](qint64 id, const QHttpServerRequest &req) { return deleteGroup(id, req); });
    server.route("/api/groups/<arg>/messages", Method::Get,
                 [this](qint64 id, const QHttpServerRequest &req) { return groupMessages(id, req); });

    server.route("/api/quota", Method::Get, bind(&RestApi::quota));
    server.route("/api/bubble-style", Method::Get, bind(&RestApi::getStyle));
    server.route("/api/bubble-style", Method::Post, bind(&RestApi::setStyle));
    server.route("/api/avatar-gif", Method::Post, bind(&RestApi::uploadGif));
    server.route("/api/avatar-gif/<arg>", Method::Get,
                 [this](const QString &name, const QHttpServerRequest &req) { return getGif(name, req); });
    server.route("/api/version", Method::Get, bind(&RestApi::version));

    server.route("/api/admin/users", Method::Get, bind(&RestApi::adminUsers));
    server.route("/api/admin/users", Method::Post, bind(&RestApi::adminCreateUser));
    server.route("/api/admin/users/<arg>", Method::Delete,
                 [this](const QString &name, const QHttpServerRequest &req) { return adminDeleteUser(name, req); });
    server.route("/api/admin/set-admin", Method::Post, bind(&RestApi::adminSetAdmin));
    server.route("/api/admin/groups", Method::Get, bind(&RestApi::adminGroups));
    server.route("/api/admin/registration", Method::Get, bind(&RestApi::adminGetRegistration));
    server.route("/api/admin/registration", Method::Post, bind(&RestApi::adminSetRegistration));
    server.route("/api/admin/accounts", Method::Get, bind(&RestApi::adminAccounts));
    server.route("/api/admin/quota-settings", Method::Get, bind(&RestApi::adminGetQuotaSettings));
    server.route("/api/admin/quota-settings", Method::Post, bind(&RestApi::adminSetQuotaSettings));
    server.route("/api/admin/reset-quota-all", Method::Post, bind(&RestApi::adminResetQuotaAll));
    server.route("/api/admin/reset-quota", Method::Post, bind(&RestApi::adminResetQuota));
    server.route("/api/admin/reset-password", Method::Post, bind(&RestApi::adminResetPassword));
    server.route("/api/admin/subscription", Method::Post, bind(&RestApi::adminSubscription));

    // Unknown paths (and, in Qt 6.4, known paths with another method) answer in the API's
    // error shape rather than with an empty body.
    server.setMissingHandler([](const QHttpServerRequest &, QHttpServerResponder &&responder) {
        responder.write(QJsonDocument(QJsonObject {{"detail", "Not Found"}}), Status::NotFound);
    });

    // QHttpServer 6.4 hands an upgrade request to the WebSocket side only when some route
    // matches its path; a plain GET here must be answered or the client waits forever.
    server.route("/ws/<arg>", [](const QString &, const QHttpServerRequest &req, QHttpServerResponder &&responder) {
        if (req.value("Upgrade").compare("websocket", Qt::CaseInsensitive) != 0)
            responder.write(QJsonDocument(QJsonObject {{"detail", "WebSocket upgrade required"}}), Status::UpgradeRequired);
    });
    QObject::connect(&server, &QAbstractHttpServer::newWebSocketConnection, &hub, [this] {
        while (m_server.hasPendingWebSocketConnections())
            m_hub.accept(m_server.nextPendingWebSocketConnection());
    });
}

std::optional<RestApi::Caller> RestApi::caller(const QHttpServerRequest &req)
{
    const QByteArray header = req.value("Authorization");
    if (!header.startsWith("Bearer "))
        return std::nullopt;
    const QString token = QString::fromLatin1(header.mid(7).trimmed());
    if (token.isEmpty())
        return std::nullopt;
    auto session = m_store.sessionByDigest(crypto::tokenDigest(token));
    if (!session)
        return std::nullopt;
    auto account = m_store.accountById(session->userId);
    if (!account)
        return std::nullopt;
    // Writing on every request would make each GET a database write; a minute is fine-grained enough.
    const QString ip = clientAddress(req);
    if (double(now()) - session->lastSeen > 60 || session->ip != ip)
        m_store.touchSession(session->id, ip);
    return Caller {*account, *session};
}

QHttpServerResponse RestApi::sessionReply(const Account &account, const QString &token)
{
    return QHttpServerResponse(QJsonObject {{"token", token}, {"username", account.username}, {"is_admin", account.isAdmin}});
}

QFuture<QHttpServerResponse> RestApi::registerAccount(const QHttpServerRequest &req)
{
    JsonBody body(req.body());
    const QString username = body.string("username").trimmed();
    const QString password = body.string("password");
    if (!body.ok())
        return ready(Status::UnprocessableEntity, QJsonObject {{"detail", body.errors()}});
    if (!m_store.registrationOpen())
        return readyError(Status::Forbidden, QStringLiteral("Registration is closed"));
    if (const QString e = validateUsername(username); !e.isEmpty())
        return readyError(Status::BadRequest, e);
    if (const QString e = validatePassword(password); !e.isEmpty())
        return readyError(Status::BadRequest, e);
    if (m_store.accountByName(username))
        return readyError(Status::BadRequest, QStringLiteral("Username already taken"));
    const int iterations = m_config.pbkdf2Iterations;
    return QtConcurrent::run([this, username, password, iterations] {
        const QString hash = crypto::hashPassword(password, iterations);
        return onMainThread(&m_hub, [this, username, hash] {
            // Checked again: another request may have taken the name while this one hashed.
            if (!m_store.createAccount(username, hash, false))
                return error(Status::BadRequest, QStringLiteral("Username already taken"));
            return QHttpServerResponse(QJsonObject {{"username", username}}, Status::Created);
        });
    });
}

QFuture<QHttpServerResponse> RestApi::login(const QHttpServerRequest &req)
{
    JsonBody body(req.body());
    const QString username = body.string("username").trimmed();
    const QString password = body.string("password");
    const QString platform = body.optString("platform").value_or(QStringLiteral("unknown")).left(32);
    const QString device = body.optString("device_name").value_or(QString()).left(64);
    if (!body.ok())
        return ready(Status::UnprocessableEntity, QJsonObject {{"detail", body.errors()}});
    const auto account = m_store.accountByName(username);
    // An unknown name still costs one full verification, so timing does not reveal which
    // names exist; the answer is the same 401 either way.
    static const QString decoy = crypto::hashPassword(crypto::randomToken(), m_config.pbkdf2Iterations);
    const QString stored = account ? m_store.passwordHash(account->id) : decoy;
    const QString ip = clientAddress(req);
    const qint64 id = account ? account->id : 0;
    return QtConcurrent::run([this, password, stored, id, platform, device, ip] {
        const bool verified = crypto::verifyPassword(password, stored);
        return onMainThread(&m_hub, [this, verified, id, platform, device, ip] {
            const auto current = id ? m_store.accountById(id) : std::nullopt;
            if (!verified || !current)
                return error(Status::Unauthorized, QStringLiteral("Invalid username or password"));
            const QString token = crypto::randomToken();
            m_store.createSession(current->id, crypto::tokenDigest(token), platform, device, ip);
            m_store.addIp(current->id, RoomHub::today(), ip);
            return sessionReply(*current, token);
        });
    });
}

QHttpServerResponse RestApi::me(const QHttpServerRequest &req)
{
    REQUIRE_CALLER(c)
    const Account &a = c->account;
    return QHttpServerResponse(QJsonObject {
        {"id", a.id},
        {"username", a.username},
        {"is_admin", a.isAdmin},
        {"avatar", textOrNull(a.avatar)},
        {"subscribed", a.subscribed(now())},
        {"has_animated_avatar", a.hasGif},
    });
}

QFuture<QHttpServerResponse> RestApi::updateMe(const QHttpServerRequest &req)
{
    const auto c = caller(req);
    if (!c)
        return readyError(Status::Unauthorized, QStringLiteral("Not authenticated"));
    JsonBody body(req.body());
    const auto newName = body.optString("new_username");
    const auto newPassword = body.optString("new_password");
    const auto avatar = body.optString("avatar");
    if (!body.ok())
        return ready(Status::UnprocessableEntity, QJsonObject {{"detail", body.errors()}});
    const qint64 id = c->account.id;
    const qint64 sessionId = c->session.id;
    QString name;
    if (newName) {
        name = newName->trimmed();
        if (const QString e = validateUsername(name); !e.isEmpty())
            return readyError(Status::BadRequest, e);
        if (auto other = m_store.accountByName(name); other && other->id != id)
            return readyError(Status::BadRequest, QStringLiteral("Username already taken"));
    }
    if (newPassword)
        if (const QString e = validatePassword(*newPassword); !e.isEmpty())
            return readyError(Status::BadRequest, e);
    if (avatar && !avatar->isEmpty()) {
        const int comma = avatar->lastIndexOf(QLatin1Char(','));
        const bool shaped = avatar->startsWith(QLatin1String("data:image/")) && comma > 0
            && avatar->left(comma).endsWith(QLatin1String(";base64"));
        const auto decoded = QByteArray::fromBase64Encoding(avatar->mid(comma + 1).toLatin1());
        if (!shaped || !decoded)
            return readyError(Status::BadRequest, QStringLiteral("Avatar must be a base64 image data URL"));
        if (decoded.decoded.size() > m_config.maxAvatarBytes)
            return readyError(Status::BadRequest,
                              QStringLiteral("Avatar is larger than %1 KB").arg(m_config.maxAvatarBytes / 1024));
    }
    const int iterations = m_config.pbkdf2Iterations;
    return QtConcurrent::run([this, id, sessionId, newName, name, newPassword, avatar, iterations] {
        const QString passwordHash = newPassword ? crypto::hashPassword(*newPassword, iterations) : QString();
        return onMainThread(&m_hub, [this, id, sessionId, newName, name, avatar, passwordHash] {
            if (!m_store.accountById(id))
                return error(Status::Unauthorized, QStringLiteral("Not authenticated"));
            if (newName && !m_store.rename(id, name))
                return error(Status::BadRequest, QStringLiteral("Username already taken"));
            if (!passwordHash.isEmpty())
                m_store.setPasswordHash(id, passwordHash);
            if (avatar)
                m_store.setAvatar(id, avatar->isEmpty() ? QString() : *avatar);
            const QString token = crypto::randomToken();
            m_store.rotateSessionToken(sessionId, crypto::tokenDigest(token));
            return sessionReply(*m_store.accountById(id), token);
        });
    });
}

QHttpServerResponse RestApi::sessions(const QHttpServerRequest &req)
{
    REQUIRE_CALLER(c)
    QJsonArray list;
    for (const SessionRow &s : m_store.sessionsOf(c->account.id))
        list.append(QJsonObject {{"id", s.id}, {"platform", s.platform}, {"device_name", textOrNull(s.deviceName)},
                                 {"last_seen", s.lastSeen}, {"ip", textOrNull(s.ip)}});
    return QHttpServerResponse(QJsonObject {{"sessions", list}, {"current_id", c->session.id}});
}

QHttpServerResponse RestApi::revokeSession(const QHttpServerRequest &req)
{
    REQUIRE_CALLER(c)
    JsonBody body(req.body());
    const qint64 id = body.integer("session_id");
    REQUIRE_BODY(body)
    // Only the caller's own sessions can be found this way.
    if (!m_store.deleteSession(id, c->account.id))
        return error(Status::NotFound, QStringLiteral("Session not found"));
    m_hub.dropSession(id);
    return ok();
}

QJsonObject RestApi::groupRecord(const Group &g, const Account &viewer)
{
    const QStringList online = m_hub.onlineNames(g.id);
    QJsonObject rec {
        {"id", g.id},
        {"name", g.name},
        {"is_public", g.isPublic},
        {"owner_username", textOrNull(g.ownerName)},
        {"online_count", int(online.size())},
        {"online_preview", QJsonArray::fromStringList(online.mid(0, kPreviewNames))},
    };
    // Whoever could already enter a private group may pass its code on; a public group's
    // code is only its owner's (and the administrators') business.
    const bool privileged = viewer.isAdmin || viewer.id == g.ownerId;
    if (privileged || (!g.isPublic && m_store.isMember(g.id, viewer.id)))
        rec.insert("invite_token", g.inviteToken);
    return rec;
}

QHttpServerResponse RestApi::listGroups(const QHttpServerRequest &req)
{
    REQUIRE_CALLER(c)
    QJsonArray list;
    for (const Group &g : m_store.groupsVisibleTo(c->account.id))
        list.append(groupRecord(g, c->account));
    return QHttpServerResponse(list);
}

QHttpServerResponse RestApi::createGroup(const QHttpServerRequest &req)
{
    REQUIRE_CALLER(c)
    JsonBody body(req.body());
    const QString name = body.string("name").trimmed();
    const bool isPublic = body.boolean("is_public");
    REQUIRE_BODY(body)
    if (name.isEmpty() || name.size() > 64)
        return error(Status::BadRequest, QStringLiteral("Group name must be 1 to 64 characters"));
    const Account &a = c->account;
    if (!a.isAdmin) {
        const bool sub = a.subscribed(now());
        const int limit = sub ? m_config.subGroupLimit : m_config.freeGroupLimit;
        if (m_store.groupsOwnedBy(a.id) >= limit)
            return error(Status::BadRequest, QStringLiteral("You can own at most %1 groups%2")
                                                 .arg(limit)
                                                 .arg(sub ? QString() : QStringLiteral(" on a free account")));
    }
    std::optional<qint64> id;
    for (int attempt = 0; attempt < 5 && !id; ++attempt)
        id = m_store.createGroup(name, isPublic, a.id, crypto::randomReadable(10));
    if (!id)
        return error(Status::InternalServerError, QStringLiteral("Could not create the group"));
    return QHttpServerResponse(groupRecord(*m_store.group(*id), a), Status::Created);
}

QHttpServerResponse RestApi::joinByToken(const QHttpServerRequest &req)
{
    REQUIRE_CALLER(c)
    JsonBody body(req.body());
    const QString token = body.string("token").trimmed();
    REQUIRE_BODY(body)
    const auto g = token.isEmpty() ? std::nullopt : m_store.groupByInvite(token);
    if (!g)
        return error(Status::NotFound, QStringLiteral("Invalid invite token"));
    m_store.addMember(g->id, c->account.id);
    return QHttpServerResponse(groupRecord(*g, c->account));
}

QHttpServerResponse RestApi::deleteGroup(qint64 id, const QHttpServerRequest &req)
{
    REQUIRE_CALLER(c)
    const auto g = m_store.group(id);
    if (!g)
        return error(Status::NotFound, QStringLiteral("Group not found"));
    if (!c->account.isAdmin && g->ownerId != c->account.id)
        return error(Status::Forbidden, QStringLiteral("Only the group's owner or an administrator can delete it"));
    m_hub.closeGroup(id);
    m_store.deleteGroup(id);
    return ok();
}

QHttpServerResponse RestApi::groupMessages(qint64 id, const QHttpServerRequest &req)
{
    REQUIRE_CALLER(c)
    const auto g = m_store.group(id);
    if (!g)
        return error(Status::NotFound, QStringLiteral("Group not found"));
    const Account &a = c->account;
    if (!g->isPublic && !a.isAdmin && g->ownerId != a.id && !m_store.isMember(id, a.id))
        return error(Status::Forbidden, QStringLiteral("Not a member of this group"));
    QJsonArray list;
    for (const Message &m : m_store.recentMessages(id, m_config.historyLimit))
        list.append(QJsonObject {
            {"id", m.id},
            {"username", m.username},
            {"content", m.content},
            {"created_at", m.createdAt},
            {"reply_to", m.replyTo ? QJsonValue(*m.replyTo) : QJsonValue()},
            {"reply_username", textOrNull(m.replyUsername)},
            {"reply_content", textOrNull(m.replyContent)},
        });
    return QHttpServerResponse(list);
}

QHttpServerResponse RestApi::quota(const QHttpServerRequest &req)
{
    REQUIRE_CALLER(c)
    m_hub.flushUsage(c->account.id);
    const Account &a = c->account;
    const bool sub = a.subscribed(now());
    const qint64 limit = m_hub.dailyLimit(a.isAdmin, sub);
    const qint64 used = m_store.usage(a.id, RoomHub::today()).quotaSeconds;
    const auto left = daysLeft(a);
    return QHttpServerResponse(QJsonObject {
        {"unlimited", limit < 0},
        {"subscribed", sub},
        {"subscription_expires_at", sub ? QJsonValue(a.subExpiresAt) : QJsonValue()},
        {"subscription_days_left", left ? QJsonValue(*left) : QJsonValue()},
        {"subscription_expiring_soon", left && *left <= kExpiringSoonDays},
        {"daily_limit_seconds", limit < 0 ? QJsonValue() : QJsonValue(limit)},
        {"used_seconds_today", used},
        {"remaining_seconds", limit < 0 ? QJsonValue() : QJsonValue(std::max<qint64>(0, limit - used))},
        {"seconds_until_reset", RoomHub::secondsUntilReset()},
        {"exhausted", limit >= 0 && used >= limit},
    });
}

QHttpServerResponse RestApi::getStyle(const QHttpServerRequest &req)
{
    REQUIRE_CALLER(c)
    QJsonObject style = m_store.bubbleStyle(c->account.id);
    style.insert("has_animated_avatar", c->account.hasGif);
    return QHttpServerResponse(style);
}

QHttpServerResponse RestApi::setStyle(const QHttpServerRequest &req)
{
    REQUIRE_CALLER(c)
    JsonBody body(req.body());
    QJsonObject style;
    QJsonArray problems;
    auto check = [&](const char *key, auto normalise) {
        const auto value = body.optString(QLatin1String(key));
        if (!value) {
            style.insert(QLatin1String(key), QJsonValue());
            return;
        }
        const QString v = normalise(*value);
        if (v.isEmpty())
            problems.append(QJsonObject {{"loc", QJsonArray {"body", key}}, {"msg", "unknown value"}, {"type", "value_error"}});
        style.insert(QLatin1String(key), v == QLatin1String("none") ? QJsonValue() : QJsonValue(v));
    };
    auto pick = [](const QStringList &allowed) {
        return [allowed](const QString &v) { return allowed.contains(v) ? v : QString(); };
    };
    check("bubble_color", normaliseColour);
    check("bubble_pattern", pick(kPatterns));
    check("bubble_pattern_color", normaliseColour);
    check("avatar_decoration", pick(kDecorations));
    check("avatar_decoration_color", normaliseColour);
    REQUIRE_BODY(body)
    if (!problems.isEmpty())
        return unprocessable(problems);
    if (!c->account.isAdmin && !c->account.subscribed(now()))
        return error(Status::Forbidden, QStringLiteral("Personal styles need a subscription"));
    m_store.setBubbleStyle(c->account.id, style);
    return ok();
}

QHttpServerResponse RestApi::uploadGif(const QHttpServerRequest &req)
{
    REQUIRE_CALLER(c)
    JsonBody body(req.body());
    const QString dataUrl = body.string("avatar_gif");
    REQUIRE_BODY(body)
    if (dataUrl.isEmpty()) {
        m_store.setGif(c->account.id, QString(), QString());
        return ok();
    }
    if (!c->account.isAdmin && !c->account.subscribed(now()))
        return error(Status::Forbidden, QStringLiteral("Animated avatars need a subscription"));
    const QLatin1String prefix("data:image/gif;base64,");
    if (!dataUrl.startsWith(prefix))
        return error(Status::BadRequest, QStringLiteral("Expected a data:image/gif;base64 URL"));
    const QByteArray b64 = dataUrl.mid(prefix.size()).toLatin1();
    // Checked before decoding so an oversized upload costs no decode.
    if (b64.size() > (qint64(m_config.maxGifBytes) * 4 / 3) + 4)
        return error(Status::BadRequest, QStringLiteral("GIF is larger than %1 KB").arg(m_config.maxGifBytes / 1024));
    const auto decoded = QByteArray::fromBase64Encoding(b64);
    if (!decoded)
        return error(Status::BadRequest, QStringLiteral("GIF data is not valid base64"));
    if (decoded.decoded.size() > m_config.maxGifBytes)
        return error(Status::BadRequest, QStringLiteral("GIF is larger than %1 KB").arg(m_config.maxGifBytes / 1024));
    if (!decoded.decoded.startsWith("GIF87a") && !decoded.decoded.startsWith("GIF89a"))
        return error(Status::BadRequest, QStringLiteral("Not a GIF image"));
    const QString etag = QString::fromLatin1(
        QCryptographicHash::hash(decoded.decoded, QCryptographicHash::Sha256).toHex().left(20));
    m_store.setGif(c->account.id, QString::fromLatin1(decoded.decoded.toBase64()), etag);
    return ok();
}

QHttpServerResponse RestApi::getGif(const QString &username, const QHttpServerRequest &req)
{
    REQUIRE_CALLER(c)
    const auto account = m_store.accountByName(username);
    const auto gif = account ? m_store.gif(account->id) : std::nullopt;
    if (!gif)
        return error(Status::NotFound, QStringLiteral("No animated avatar"));
    QByteArray sent = req.value("If-None-Match").trimmed();
    if (sent.size() >= 2 && sent.startsWith('"') && sent.endsWith('"'))
        sent = sent.mid(1, sent.size() - 2);
    if (!sent.isEmpty() && QString::fromLatin1(sent) == gif->second) {
        QHttpServerResponse notModified(Status::NotModified);
        notModified.setHeader("ETag", gif->second.toLatin1());
        return notModified;
    }
    QHttpServerResponse reply(QJsonObject {{"avatar_gif", QStringLiteral("data:image/gif;base64,") + gif->first},
                                           {"etag", gif->second}});
    reply.setHeader("ETag", gif->second.toLatin1());
    return reply;
}

QHttpServerResponse RestApi::version(const QHttpServerRequest &req)
{
    const QString currentText = req.query().queryItemValue(QStringLiteral("current"));
    const QVersionNumber current = QVersionNumber::fromString(currentText);
    const QVersionNumber latest = QVersionNumber::fromString(m_config.latestVersion);
    QJsonArray changes;
    for (const QJsonValue &entry : m_config.changelog) {
        const QVersionNumber v = QVersionNumber::fromString(entry.toObject().value("version").toString());
        if (currentText.isEmpty() || v > current)
            changes.append(entry);
    }
    return QHttpServerResponse(QJsonObject {
        {"latest_version", m_config.latestVersion},
        {"download_url", m_config.downloadUrl},
        {"changes", changes},
        {"update_available", !currentText.isEmpty() && latest > current},
    });
}

QHttpServerResponse RestApi::adminUsers(const QHttpServerRequest &req)
{
    REQUIRE_ADMIN(c)
    QJsonArray list;
    for (const Account &a : m_store.allAccounts())
        list.append(QJsonObject {{"username", a.username}, {"is_admin", a.isAdmin ? 1 : 0}});
    return QHttpServerResponse(list);
}

QFuture<QHttpServerResponse> RestApi::adminCreateUser(const QHttpServerRequest &req)
{
    const auto c = caller(req);
    if (!c)
        return readyError(Status::Unauthorized, QStringLiteral("Not authenticated"));
    if (!c->account.isAdmin)
        return readyError(Status::Forbidden, QStringLiteral("Administrators only"));
    JsonBody body(req.body());
    const QString username = body.string("username").trimmed();
    const QString password = body.string("password");
    const bool isAdmin = body.has("is_admin") ? body.boolean("is_admin") : false;
    if (!body.ok())
        return ready(Status::UnprocessableEntity, QJsonObject {{"detail", body.errors()}});
    if (const QString e = validateUsername(username); !e.isEmpty())
        return readyError(Status::BadRequest, e);
    if (const QString e = validatePassword(password); !e.isEmpty())
        return readyError(Status::BadRequest, e);
    if (m_store.accountByName(username))
        return readyError(Status::BadRequest, QStringLiteral("Username already taken"));
    const int iterations = m_config.pbkdf2Iterations;
    return QtConcurrent::run([this, username, password, isAdmin, iterations] {
        const QString hash = crypto::hashPassword(password, iterations);
        return onMainThread(&m_hub, [this, username, hash, isAdmin] {
            if (!m_store.createAccount(username, hash, isAdmin))
                return error(Status::BadRequest, QStringLiteral("Username already taken"));
            return QHttpServerResponse(QJsonObject {{"username", username}}, Status::Created);
        });
    });
}

QHttpServerResponse RestApi::adminDeleteUser(const QString &username, const QHttpServerRequest &req)
{
    REQUIRE_ADMIN(c)
    const auto target = m_store.accountByName(username);
    if (!target)
        return error(Status::NotFound, QStringLiteral("User not found"));
    if (target->id == c->account.id)
        return error(Status::BadRequest, QStringLiteral("You cannot delete your own account"));
    m_hub.dropUser(target->id);
    m_store.deleteAccount(target->id);
    return ok();
}

QHttpServerResponse RestApi::adminSetAdmin(const QHttpServerRequest &req)
{
    REQUIRE_ADMIN(c)
    JsonBody body(req.body());
    const QString username = body.string("username");
    const bool isAdmin = body.boolean("is_admin");
    REQUIRE_BODY(body)
    const auto target = m_store.accountByName(username);
    if (!target)
        return error(Status::NotFound, QStringLiteral("User not found"));
    // Keeps at least one administrator: the caller is one, and cannot demote themself.
    if (target->id == c->account.id && !isAdmin)
        return error(Status::BadRequest, QStringLiteral("You cannot remove your own administrator role"));
    m_store.setAdmin(target->id, isAdmin);
    m_hub.reloadAccount(target->id);
    return ok();
}

QHttpServerResponse RestApi::adminGroups(const QHttpServerRequest &req)
{
    REQUIRE_ADMIN(c)
    QJsonArray list;
    for (const Group &g : m_store.allGroups()) {
        QJsonObject rec = groupRecord(g, c->account);
        rec.insert("is_public", g.isPublic ? 1 : 0);
        rec.insert("active_members", rec.value("online_count"));
        list.append(rec);
    }
    return QHttpServerResponse(list);
}

QHttpServerResponse RestApi::adminGetRegistration(const QHttpServerRequest &req)
{
    REQUIRE_ADMIN(c)
    return QHttpServerResponse(QJsonObject {{"enabled", m_store.registrationOpen()}});
}

QHttpServerResponse RestApi::adminSetRegistration(const QHttpServerRequest &req)
{
    REQUIRE_ADMIN(c)
    JsonBody body(req.body());
    const bool enabled = body.boolean("enabled");
    REQUIRE_BODY(body)
    m_store.setSetting(QStringLiteral("registration_enabled"), enabled ? QStringLiteral("1") : QStringLiteral("0"));
    return QHttpServerResponse(QJsonObject {{"enabled", enabled}});
}

QHttpServerResponse RestApi::adminAccounts(const QHttpServerRequest &req)
{
    REQUIRE_ADMIN(c)
    m_hub.flushUsage();
    const QString day = RoomHub::today();
    const QString weekStart = QDate::fromString(day, Qt::ISODate).addDays(-6).toString(Qt::ISODate);
    const auto today = m_store.usageOn(day);
    const auto week = m_store.usageSince(weekStart);
    const auto ips = m_store.distinctIpsOn(day);
    const qint64 t = now();

    qint64 totalSeconds = 0, totalBytes = 0, freeWeekBytes = 0;
    QJsonArray accounts;
    for (const Account &a : m_store.allAccounts()) {
        const UsageRow d = today.value(a.id);
        const UsageRow w = week.value(a.id);
        const int distinctIps = ips.value(a.id);
        const bool sub = a.subscribed(t);
        totalSeconds += d.seconds;
        totalBytes += d.bytes;
        if (!sub && !a.isAdmin)
            freeWeekBytes += w.bytes;
        accounts.append(QJsonObject {
            {"username", a.username},
            {"avatar", textOrNull(a.avatar)},
            {"has_animated_avatar", a.hasGif},
            {"is_admin", a.isAdmin},
            {"subscribed", sub},
            {"subscription_days_left", daysLeft(a).value_or(0)},
            {"online", m_hub.isOnline(a.id)},
            {"sharing_suspected", d.forcedKicks >= kSuspectKicks && distinctIps >= kSuspectIps},
            {"used_seconds_today", d.seconds},
            {"used_seconds_week", w.seconds},
            {"estimated_mb_week", std::round(double(w.bytes) / 1e6 * 10) / 10},
            {"forced_kicks_today", d.forcedKicks},
            {"distinct_ips_today", distinctIps},
        });
    }
    return QHttpServerResponse(QJsonObject {
        {"day", day},
        {"seconds_until_reset", RoomHub::secondsUntilReset()},
        {"online_now", m_hub.onlineAccounts()},
        {"total_seconds_today", totalSeconds},
        {"total_gb_today", std::round(double(totalBytes) / 1e9 * 1000) / 1000},
        {"free_users_estimated_gb_week", std::round(double(freeWeekBytes) / 1e9 * 1000) / 1000},
        {"accounts", accounts},
    });
}

QHttpServerResponse RestApi::adminGetQuotaSettings(const QHttpServerRequest &req)
{
    REQUIRE_ADMIN(c)
    return QHttpServerResponse(QJsonObject {{"free_daily_seconds", m_store.freeDailySeconds()},
                                            {"sub_daily_seconds", m_store.subDailySeconds()}});
}

QHttpServerResponse RestApi::adminSetQuotaSettings(const QHttpServerRequest &req)
{
    REQUIRE_ADMIN(c)
    JsonBody body(req.body());
    const auto free = body.optInteger("free_daily_seconds");
    const auto sub = body.optInteger("sub_daily_seconds");
    REQUIRE_BODY(body)
    for (const auto &v : {free, sub})
        if (v && (*v < 0 || *v > kDay))
            return error(Status::BadRequest, QStringLiteral("Allowances must be between 0 and 86400 seconds"));
    if (free)
        m_store.setSetting(QStringLiteral("free_daily_seconds"), QString::number(*free));
    if (sub)
        m_store.setSetting(QStringLiteral("sub_daily_seconds"), QString::number(*sub));
    m_hub.reloadQuota(std::nullopt);
    return adminGetQuotaSettings(req);
}

QHttpServerResponse RestApi::adminResetQuotaAll(const QHttpServerRequest &req)
{
    REQUIRE_ADMIN(c)
    m_hub.flushUsage();
    m_store.resetQuotaAll(RoomHub::today());
    m_hub.reloadQuota(std::nullopt);
    return ok();
}

QHttpServerResponse RestApi::adminResetQuota(const QHttpServerRequest &req)
{
    REQUIRE_ADMIN(c)
    JsonBody body(req.body());
    const QString username = body.string("username");
    REQUIRE_BODY(body)
    const auto target = m_store.accountByName(username);
    if (!target)
        return error(Status::NotFound, QStringLiteral("User not found"));
    m_hub.flushUsage(target->id);
    m_store.resetQuota(target->id, RoomHub::today());
    m_hub.reloadQuota(target->id);
    return ok();
}

QFuture<QHttpServerResponse> RestApi::adminResetPassword(const QHttpServerRequest &req)
{
    const auto c = caller(req);
    if (!c)
        return readyError(Status::Unauthorized, QStringLiteral("Not authenticated"));
    if (!c->account.isAdmin)
        return readyError(Status::Forbidden, QStringLiteral("Administrators only"));
    JsonBody body(req.body());
    const QString username = body.string("username");
    if (!body.ok())
        return ready(Status::UnprocessableEntity, QJsonObject {{"detail", body.errors()}});
    const auto target = m_store.accountByName(username);
    if (!target)
        return readyError(Status::NotFound, QStringLiteral("User not found"));
    const QString password = crypto::randomReadable(14);
    const int iterations = m_config.pbkdf2Iterations;
    return QtConcurrent::run([this, id = target->id, password, iterations] {
        const QString hash = crypto::hashPassword(password, iterations);
        return onMainThread(&m_hub, [this, id, password, hash] {
            if (!m_store.accountById(id))
                return error(Status::NotFound, QStringLiteral("User not found"));
            m_store.setPasswordHash(id, hash);
            return QHttpServerResponse(QJsonObject {{"new_password", password}});
        });
    });
}

QHttpServerResponse RestApi::adminSubscription(const QHttpServerRequest &req)
{
    REQUIRE_ADMIN(c)
    JsonBody body(req.body());
    const QString username = body.string("username");
    const qint64 days = body.integer("days");
    body.optString("note");
    REQUIRE_BODY(body)
    if (days < 0 || days > 3650)
        return error(Status::BadRequest, QStringLiteral("Days must be between 0 and 3650"));
    const auto target = m_store.accountByName(username);
    if (!target)
        return error(Status::NotFound, QStringLiteral("User not found"));
    const qint64 t = now();
    // Added days extend a running subscription rather than restarting it.
    const qint64 expires = days == 0 ? 0 : std::max(t, target->subExpiresAt) + days * kDay;
    m_store.setSubscription(target->id, expires);
    m_hub.reloadAccount(target->id);
    const auto updated = m_store.accountById(target->id);
    return QHttpServerResponse(QJsonObject {{"username", updated->username}, {"subscribed", updated->subscribed(t)},
                                            {"subscription_days_left", daysLeft(*updated).value_or(0)}});
}
