#pragma once

#include "ordered_json.h"

#include <QJsonArray>
#include <QJsonObject>
#include <QJsonValue>
#include <QNetworkAccessManager>
#include <QObject>
#include <QUrl>
#include <QCoroTask>
#include <optional>

class Preferences;
class QNetworkReply;

// Client of the service's REST API and holder of the signed-in user's session.
//
// Every request goes to base + path with "Content-Type: application/json" and, while a
// token is held, "Authorization: Bearer {token}". Non-2xx replies raise ApiException
// (UnauthorizedException for 401/403) carrying the service's "detail" text or
// "Request failed ({status})"; transport failures raise NetworkError and undecodable
// 2xx bodies DecodeError (see errors.h).
class ApiService : public QObject
{
    Q_OBJECT

public:
    ApiService(Preferences &prefs, QUrl base, QObject *parent = nullptr);

    const QUrl &base() const { return m_base; }
    const std::optional<QString> &token() const { return m_token; }
    const std::optional<QString> &username() const { return m_username; }
    bool isAdmin() const { return m_isAdmin; }
    const std::optional<QString> &avatarUrl() const { return m_avatarUrl; }

    // Session.
    QCoro::Task<QJsonObject> login(QString username, QString password);
    // POST /api/register ("register" itself is a C++ keyword).
    QCoro::Task<QJsonObject> registerAccount(QString username, QString password);
    QCoro::Task<QJsonObject> getMe();
    QCoro::Task<QJsonObject> updateProfile(std::optional<QString> avatar, std::optional<QString> newPassword,
                                           std::optional<QString> newUsername);
    QCoro::Task<bool> registrationStatus();
    void saveSession(const QString &token, const QString &username, bool isAdmin,
                     std::optional<QString> avatarUrl = std::nullopt);
    bool restoreSession();
    void clearSession();
    // Refreshes the stored avatar from the service; never fails.
    QCoro::Task<void> syncProfile();

    // Groups.
    QCoro::Task<QJsonArray> listPublicGroups();
    QCoro::Task<QJsonObject> createGroup(QString name, bool isPublic);
    QCoro::Task<QJsonObject> joinByToken(QString token);
    QCoro::Task<void> deleteGroup(qint64 id);
    QCoro::Task<QJsonArray> groupMessages(qint64 id);

    // Device sessions.
    QCoro::Task<QJsonObject> sessions();
    QCoro::Task<void> revokeSession(qint64 id);

    // Administration console.
    QCoro::Task<QJsonArray> adminListUsers();
    QCoro::Task<void> adminCreateUser(QString username, QString password, bool isAdmin);
    QCoro::Task<void> adminDeleteUser(QString username);
    QCoro::Task<void> adminSetAdmin(QString username, bool isAdmin);
    QCoro::Task<QJsonArray> adminListAllGroups();
    QCoro::Task<bool> adminGetRegistration();
    QCoro::Task<void> adminSetRegistration(bool enabled);
    QCoro::Task<QJsonObject> adminAccounts();
    QCoro::Task<QJsonObject> adminQuotaSettings();
    QCoro::Task<void> adminUpdateQuotaSettings(std::optional<qint64> freeDailySeconds,
                                               std::optional<qint64> subDailySeconds);
    QCoro::Task<void> adminResetQuotaAll();
    QCoro::Task<void> adminResetQuota(QString username);
    QCoro::Task<QJsonObject> adminResetPassword(QString username);
    QCoro::Task<void> adminSetSubscription(QString username, qint64 days);

    // Decodes a finished reply, or throws (see the class comment). Public for the
    // services that share these rules.
    static QJsonValue _handle(QNetworkReply *reply);
    [[noreturn]] static void _raiseFor(int status, const QString &message);

    // The path segment for a user name: percent-encoded, "/" included.
    static QString pathSegment(const QString &value);

private:
    QCoro::Task<QJsonValue> _send(QByteArray method, QString path, std::optional<QByteArray> body);
    QCoro::Task<QJsonValue> _get(QString path);
    QCoro::Task<QJsonObject> _post(QString path, OrderedJson body);
    QCoro::Task<QJsonObject> _put(QString path, OrderedJson body);
    QCoro::Task<QJsonValue> _delete(QString path);

    static QJsonArray expectList(const QJsonValue &value);
    static QJsonObject expectMap(const QJsonValue &value);

    Preferences &m_prefs;
    QUrl m_base;
    QNetworkAccessManager m_nam;

    std::optional<QString> m_token;
    std::optional<QString> m_username;
    bool m_isAdmin = false;
    std::optional<QString> m_avatarUrl;
};
