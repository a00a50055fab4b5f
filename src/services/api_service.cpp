/*
 * Talks to the service's JSON HTTP API and keeps the signed-in session in Preferences. Each
 * endpoint method builds its path and an OrderedJson body and goes through _get, _post, _put or
 * _delete to _send. _send adds the base URL and the bearer token, awaits the reply and passes it
 * to _handle, which turns failure statuses into exceptions and decodes and parses the body.
 * expectList and expectMap then check the reply's shape. The session fields read by _send are set
 * by saveSession or restoreSession and cleared by clearSession, so authenticated calls only carry
 * a token after one of the first two has run.
 */
#include "api_service.h"

#include "device_label.h"
#include "errors.h"
#include "preferences.h"

#include <QJsonDocument>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QStringDecoder>
#include <QCoroNetworkReply>

namespace {
// Preference keys shared by saveSession, restoreSession, clearSession and syncProfile; changing
// one orphans the value already stored under the old key.
const QString kToken = QStringLiteral("session_token");
const QString kUsername = QStringLiteral("session_username");
const QString kIsAdmin = QStringLiteral("session_is_admin");
const QString kAvatar = QStringLiteral("session_avatar");

// The readable text of a "detail" entry: texts unchanged, everything else as compact JSON.
std::optional<QString> detailText(const QByteArray &body)
{
    // A body that is not JSON, or not a JSON object, yields none, so _handle falls back to its
    // generic "Request failed (status)" text.
    QJsonParseError err;
    const QJsonDocument doc = QJsonDocument::fromJson(body, &err);
    if (err.error != QJsonParseError::NoError || !doc.isObject())
        return std::nullopt;
    const QJsonValue detail = doc.object().value(QLatin1String("detail"));
    switch (detail.type()) {
    case QJsonValue::String:
        return detail.toString();
    case QJsonValue::Double: {
        const double d = detail.toDouble();
        // Whole numbers lose their fraction: a detail of 404.0 becomes "404", while 1.5 keeps up
        // to 17 significant digits and becomes "1.5".
        if (d == static_cast<double>(static_cast<qint64>(d)))
            return QString::number(static_cast<qint64>(d));
        return QString::number(d, 'g', 17);
    }
    case QJsonValue::Bool:
        return detail.toBool() ? QStringLiteral("true") : QStringLiteral("false");
    case QJsonValue::Array:
        return QString::fromUtf8(QJsonDocument(detail.toArray()).toJson(QJsonDocument::Compact));
    case QJsonValue::Object:
        return QString::fromUtf8(QJsonDocument(detail.toObject()).toJson(QJsonDocument::Compact));
    // A null or absent detail counts as no detail at all.
    case QJsonValue::Null:
    case QJsonValue::Undefined:
        break;
    }
    return std::nullopt;
}

// Decodes a body by the charset of its content type: the named charset when there is
// one, UTF-8 for application/json without one, Latin-1 otherwise.
QString decodeBody(const QByteArray &body, const QByteArray &contentType)
{
    // For "application/json; charset=\"UTF-8\"" the mime becomes "application/json" and the
    // charset becomes UTF-8 once its quotes are stripped; if several charset parameters appear,
    // the last one wins.
    const QList<QByteArray> parts = contentType.split(';');
    const QByteArray mime = parts.value(0).trimmed().toLower();
    QByteArray charset;
    for (qsizetype i = 1; i < parts.size(); ++i) {
        const QByteArray param = parts[i].trimmed();
        if (param.toLower().startsWith("charset=")) {
            charset = param.mid(8).trimmed();
            if (charset.size() >= 2 && charset.startsWith('"') && charset.endsWith('"'))
                charset = charset.mid(1, charset.size() - 2);
        }
    }
    // "text/plain" with no charset decodes as iso-8859-1, and "application/json" with no charset
    // as utf-8.
    if (charset.isEmpty())
        charset = mime == "application/json" ? QByteArray("utf-8") : QByteArray("iso-8859-1");

    // A charset name the decoder does not know, or bytes that are invalid in it, raise DecodeError
    // rather than returning mangled text.
    QStringDecoder decoder(charset.constData());
    if (!decoder.isValid())
        throw DecodeError(QStringLiteral("Unsupported charset in reply: %1").arg(QString::fromLatin1(charset)));
    QString text = decoder.decode(body);
    if (decoder.hasError())
        throw DecodeError(QStringLiteral("Reply is not valid %1 text").arg(QString::fromLatin1(charset)));
    return text;
}
} // namespace

ApiService::ApiService(Preferences &prefs, QUrl base, QObject *parent)
    : QObject(parent), m_prefs(prefs), m_base(std::move(base))
{
}

// Encodes every character except A–Z, a–z, 0–9 and "-._~", so "a b/c" becomes "a%20b%2Fc" and
// stays a single path segment.
QString ApiService::pathSegment(const QString &value)
{
    return QString::fromLatin1(QUrl::toPercentEncoding(value));
}

void ApiService::_raiseFor(int status, const QString &message)
{
    // 401 and 403 are kept apart as UnauthorizedException; every other failure status becomes
    // ApiException. The function always throws.
    if (status == 401 || status == 403)
        throw UnauthorizedException(message);
    throw ApiException(message);
}

QJsonValue ApiService::_handle(QNetworkReply *reply)
{
    const QVariant statusAttr = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute);
    // With no HTTP status no response was received, so the reply's own error text is reported as
    // NetworkError.
    if (!statusAttr.isValid())
        throw NetworkError(reply->errorString());
    const int status = statusAttr.toInt();
    const QByteArray body = reply->readAll();

    // Any status outside 200–299 throws here through _raiseFor, so decoding below only ever sees
    // success bodies. A 500 with no usable detail reads "Request failed (500)".
    if (status < 200 || status > 299) {
        const QString message = detailText(body).value_or(QStringLiteral("Request failed (%1)").arg(status));
        _raiseFor(status, message);
    }

    const QString text = decodeBody(body, reply->header(QNetworkRequest::ContentTypeHeader).toByteArray());
    // An empty body, for example a 204, becomes an empty object: expectMap accepts it, but
    // expectList throws.
    if (text.isEmpty())
        return QJsonObject();
    QJsonParseError err;
    // The text is encoded back to UTF-8 because fromJson takes bytes; decoding first is what lets
    // the declared charset take effect.
    const QJsonDocument doc = QJsonDocument::fromJson(text.toUtf8(), &err);
    if (err.error != QJsonParseError::NoError)
        throw DecodeError(QStringLiteral("Reply is not JSON: %1 at offset %2").arg(err.errorString()).arg(err.offset));
    if (doc.isArray())
        return doc.array();
    return doc.object();
}

QJsonArray ApiService::expectList(const QJsonValue &value)
{
    if (!value.isArray())
        throw DecodeError(QStringLiteral("Expected a JSON list in the reply"));
    return value.toArray();
}

QJsonObject ApiService::expectMap(const QJsonValue &value)
{
    if (!value.isObject())
        throw DecodeError(QStringLiteral("Expected a JSON object in the reply"));
    return value.toObject();
}

QCoro::Task<QJsonValue> ApiService::_send(QByteArray method, QString path, std::optional<QByteArray> body)
{
    QUrl url = m_base;
    // setPath replaces whatever path the base URL had, so callers pass absolute paths such as
    // "/api/me".
    url.setPath(path, QUrl::TolerantMode);
    QNetworkRequest request(url);
    // Sent on every request, including GET and DELETE, which carry no body.
    request.setHeader(QNetworkRequest::ContentTypeHeader, QByteArrayLiteral("application/json"));
    // With no token, whether none was ever saved or restored or it was cleared, the request goes
    // out without authorization.
    if (m_token)
        request.setRawHeader("Authorization", "Bearer " + m_token->toUtf8());

    // The deleter calls deleteLater, so the reply is released when the coroutine ends, whether
    // _handle returns or throws. The bodyless overload serves GET and DELETE.
    std::unique_ptr<QNetworkReply, void (*)(QNetworkReply *)> reply(
        body ? m_nam.sendCustomRequest(request, method, *body) : m_nam.sendCustomRequest(request, method),
        [](QNetworkReply *r) { r->deleteLater(); });
    co_await reply.get();
    co_return _handle(reply.get());
}

QCoro::Task<QJsonValue> ApiService::_get(QString path)
{
    co_return co_await _send("GET", std::move(path), std::nullopt);
}

QCoro::Task<QJsonObject> ApiService::_post(QString path, OrderedJson body)
{
    // POST and PUT replies must be objects, while GET and DELETE hand back the raw value for
    // callers to check.
    co_return expectMap(co_await _send("POST", std::move(path), body.toJson()));
}

QCoro::Task<QJsonObject> ApiService::_put(QString path, OrderedJson body)
{
    co_return expectMap(co_await _send("PUT", std::move(path), body.toJson()));
}

QCoro::Task<QJsonValue> ApiService::_delete(QString path)
{
    co_return co_await _send("DELETE", std::move(path), std::nullopt);
}

// ---- session ----

QCoro::Task<QJsonObject> ApiService::login(QString username, QString password)
{
    // Sends a fixed platform and this device's label. The reply is returned as is and nothing is
    // stored; saveSession is what records the session.
    co_return co_await _post(QStringLiteral("/api/login"),
                             OrderedJson().add(QStringLiteral("username"), username)
                                 .add(QStringLiteral("password"), password)
                                 .add(QStringLiteral("platform"), QStringLiteral("windows"))
                                 .add(QStringLiteral("device_name"), DeviceLabel::name()));
}

QCoro::Task<QJsonObject> ApiService::registerAccount(QString username, QString password)
{
    co_return co_await _post(QStringLiteral("/api/register"),
                             OrderedJson().add(QStringLiteral("username"), username)
                                 .add(QStringLiteral("password"), password));
}

QCoro::Task<QJsonObject> ApiService::getMe()
{
    co_return expectMap(co_await _get(QStringLiteral("/api/me")));
}

QCoro::Task<QJsonObject> ApiService::updateProfile(std::optional<QString> avatar, std::optional<QString> newPassword,
                                                   std::optional<QString> newUsername)
{
    // Only the fields given are added, so an omitted one is absent from the body rather than sent
    // as null.
    OrderedJson body;
    if (newUsername)
        body.add(QStringLiteral("new_username"), *newUsername);
    if (newPassword)
        body.add(QStringLiteral("new_password"), *newPassword);
    if (avatar)
        body.add(QStringLiteral("avatar"), *avatar);
    co_return co_await _put(QStringLiteral("/api/me"), std::move(body));
}

QCoro::Task<bool> ApiService::registrationStatus()
{
    const QJsonValue reply = co_await _get(QStringLiteral("/api/registration-status"));
    // True only when "enabled" is exactly JSON true. A missing key, the string "true" or a list
    // reply all give false.
    co_return reply.toObject().value(QLatin1String("enabled")) == QJsonValue(true);
}

void ApiService::saveSession(const QString &token, const QString &username, bool isAdmin,
                             std::optional<QString> avatarUrl)
{
    m_token = token;
    m_username = username;
    m_isAdmin = isAdmin;
    // When no avatar is passed, the one already held is kept and written back below.
    if (avatarUrl)
        m_avatarUrl = std::move(avatarUrl);

    m_prefs.setText(kToken, token);
    m_prefs.setText(kUsername, username);
    m_prefs.setBoolean(kIsAdmin, isAdmin);
    if (m_avatarUrl)
        m_prefs.setText(kAvatar, *m_avatarUrl);
    // Flushes the stored values so the session survives a restart.
    m_prefs.sync();
}

bool ApiService::restoreSession()
{
    const std::optional<QString> token = m_prefs.text(kToken);
    // With no stored token nothing is loaded and the in-memory session is left untouched.
    if (!token)
        return false;
    m_token = token;
    // The username and avatar may be missing even when a token exists, so both stay optional.
    m_username = m_prefs.text(kUsername);
    m_isAdmin = m_prefs.boolean(kIsAdmin).value_or(false);
    m_avatarUrl = m_prefs.text(kAvatar);
    return true;
}

void ApiService::clearSession()
{
    m_token.reset();
    m_username.reset();
    m_avatarUrl.reset();
    m_isAdmin = false;

    m_prefs.remove(kToken);
    m_prefs.remove(kUsername);
    m_prefs.remove(kIsAdmin);
    m_prefs.remove(kAvatar);
    m_prefs.sync();
}

QCoro::Task<void> ApiService::syncProfile()
{
    // Any failure is swallowed, an unauthorized reply included, leaving the avatar as it was.
    try {
        const QJsonObject me = co_await getMe();
        const QJsonValue avatar = me.value(QLatin1String("avatar"));
        // A null or non-text avatar removes the stored one, not just the one in memory.
        m_avatarUrl = avatar.isString() ? std::optional<QString>(avatar.toString()) : std::nullopt;
        if (m_avatarUrl)
            m_prefs.setText(kAvatar, *m_avatarUrl);
        else
            m_prefs.remove(kAvatar);
        m_prefs.sync();
    } catch (...) {
        // A profile refresh is a courtesy: the session stays as it was.
    }
}

// ---- groups ----

QCoro::Task<QJsonArray> ApiService::listPublicGroups()
{
    co_return expectList(co_await _get(QStringLiteral("/api/groups/public")));
}

QCoro::Task<QJsonObject> ApiService::createGroup(QString name, bool isPublic)
{
    co_return co_await _post(QStringLiteral("/api/groups"),
                             OrderedJson().add(QStringLiteral("name"), name)
                                 .add(QStringLiteral("is_public"), isPublic));
}

QCoro::Task<QJsonObject> ApiService::joinByToken(QString token)
{
    co_return co_await _post(QStringLiteral("/api/groups/join-by-token"), OrderedJson().add(QStringLiteral("token"), token));
}

QCoro::Task<void> ApiService::deleteGroup(qint64 id)
{
    // The id is written as a decimal number in the path, and the reply is discarded.
    co_await _delete(QStringLiteral("/api/groups/%1").arg(id));
}

QCoro::Task<QJsonArray> ApiService::groupMessages(qint64 id)
{
    co_return expectList(co_await _get(QStringLiteral("/api/groups/%1/messages").arg(id)));
}

// ---- device sessions ----

QCoro::Task<QJsonObject> ApiService::sessions()
{
    co_return expectMap(co_await _get(QStringLiteral("/api/sessions")));
}

QCoro::Task<void> ApiService::revokeSession(qint64 id)
{
    // The reply's content is unused, but _post still requires it to be an object, or DecodeError
    // is thrown.
    co_await _post(QStringLiteral("/api/sessions/revoke"), OrderedJson().add(QStringLiteral("session_id"), id));
}

// ---- administration ----

QCoro::Task<QJsonArray> ApiService::adminListUsers()
{
    co_return expectList(co_await _get(QStringLiteral("/api/admin/users")));
}

QCoro::Task<void> ApiService::adminCreateUser(QString username, QString password, bool isAdmin)
{
    co_await _post(QStringLiteral("/api/admin/users"), OrderedJson().add(QStringLiteral("username"), username)
        .add(QStringLiteral("password"), password)
        .add(QStringLiteral("is_admin"), isAdmin));
}

QCoro::Task<void> ApiService::adminDeleteUser(QString username)
{
    // The username goes into the path, so it is percent-encoded there; the other admin calls send
    // it in the body.
    co_await _delete(QStringLiteral("/api/admin/users/") + pathSegment(username));
}

QCoro::Task<void> ApiService::adminSetAdmin(QString username, bool isAdmin)
{
    co_await _post(QStringLiteral("/api/admin/set-admin"),
                   OrderedJson().add(QStringLiteral("username"), username)
                       .add(QStringLiteral("is_admin"), isAdmin));
}

QCoro::Task<QJsonArray> ApiService::adminListAllGroups()
{
    co_return expectList(co_await _get(QStringLiteral("/api/admin/groups")));
}

QCoro::Task<bool> ApiService::adminGetRegistration()
{
    const QJsonValue reply = co_await _get(QStringLiteral("/api/admin/registration"));
    co_return reply.toObject().value(QLatin1String("enabled")) == QJsonValue(true);
}

QCoro::Task<void> ApiService::adminSetRegistration(bool enabled)
{
    co_await _post(QStringLiteral("/api/admin/registration"), OrderedJson().add(QStringLiteral("enabled"), enabled));
}

QCoro::Task<QJsonObject> ApiService::adminAccounts()
{
    co_return expectMap(co_await _get(QStringLiteral("/api/admin/accounts")));
}

QCoro::Task<QJsonObject> ApiService::adminQuotaSettings()
{
    co_return expectMap(co_await _get(QStringLiteral("/api/admin/quota-settings")));
}

QCoro::Task<void> ApiService::adminUpdateQuotaSettings(std::optional<qint64> freeDailySeconds,
                                                       std::optional<qint64> subDailySeconds)
{
    OrderedJson body;
    // Only the limits given are sent; with neither given, a body with no fields is posted.
    if (freeDailySeconds)
        body.add(QStringLiteral("free_daily_seconds"), *freeDailySeconds);
    if (subDailySeconds)
        body.add(QStringLiteral("sub_daily_seconds"), *subDailySeconds);
    co_await _post(QStringLiteral("/api/admin/quota-settings"), std::move(body));
}

QCoro::Task<void> ApiService::adminResetQuotaAll()
{
    // No parameters are needed, but _post always sends a body, here one with no fields.
    co_await _post(QStringLiteral("/api/admin/reset-quota-all"), OrderedJson());
}

QCoro::Task<void> ApiService::adminResetQuota(QString username)
{
    co_await _post(QStringLiteral("/api/admin/reset-quota"), OrderedJson().add(QStringLiteral("username"), username));
}

QCoro::Task<QJsonObject> ApiService::adminResetPassword(QString username)
{
    co_return co_await _post(QStringLiteral("/api/admin/reset-password"), OrderedJson().add(QStringLiteral("username"), username));
}

QCoro::Task<void> ApiService::adminSetSubscription(QString username, qint64 days)
{
    // "note" is sent explicitly as JSON null instead of being left out.
    co_await _post(QStringLiteral("/api/admin/subscription"), OrderedJson().add(QStringLiteral("username"), username)
        .add(QStringLiteral("days"), days)
        .add(QStringLiteral("note"), QJsonValue::Null));
}
