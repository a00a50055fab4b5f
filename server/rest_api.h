#pragma once
#include "store.h"

#include <QFuture>
#include <QHttpServer>
#include <QHttpServerRequest>
#include <QHttpServerResponse>

#include <optional>

class RoomHub;
struct ServerConfig;

// The REST endpoints under /api/ and the WebSocket entry /ws/{groupId}.
class RestApi {
public:
    RestApi(QHttpServer &server, Store &store, RoomHub &hub, const ServerConfig &config);

private:
    struct Caller {
        Account account;
        SessionRow session;
    };
    std::optional<Caller> caller(const QHttpServerRequest &req);

    QJsonObject groupRecord(const Group &g, const Account &viewer);
    QHttpServerResponse sessionReply(const Account &account, const QString &token);

    // These hash or verify a password (tens of milliseconds by design) on the thread pool,
    // so rooms never stall on it; their database work still runs on the main thread.
    QFuture<QHttpServerResponse> registerAccount(const QHttpServerRequest &req);
    QFuture<QHttpServerResponse> login(const QHttpServerRequest &req);
    QHttpServerResponse me(const QHttpServerRequest &req);
    QFuture<QHttpServerResponse> updateMe(const QHttpServerRequest &req);
    QHttpServerResponse sessions(const QHttpServerRequest &req);
    QHttpServerResponse revokeSession(const QHttpServerRequest &req);

    QHttpServerResponse listGroups(const QHttpServerRequest &req);
    QHttpServerResponse createGroup(const QHttpServerRequest &req);
    QHttpServerResponse joinByToken(const QHttpServerRequest &req);
    QHttpServerResponse deleteGroup(qint64 id, const QHttpServerRequest &req);
    QHttpServerResponse groupMessages(qint64 id, const QHttpServerRequest &req);

    QHttpServerResponse quota(const QHttpServerRequest &req);
    QHttpServerResponse getStyle(const QHttpServerRequest &req);
    QHttpServerResponse setStyle(const QHttpServerRequest &req);
    QHttpServerResponse uploadGif(const QHttpServerRequest &req);
    QHttpServerResponse getGif(const QString &username, const QHttpServerRequest &req);
    QHttpServerResponse version(const QHttpServerRequest &req);

    // Administrator endpoints; each refuses members with 403.
    QHttpServerResponse adminUsers(const QHttpServerRequest &req);
    QFuture<QHttpServerResponse> adminCreateUser(const QHttpServerRequest &req);
    QHttpServerResponse adminDeleteUser(const QString &username, const QHttpServerRequest &req);
    QHttpServerResponse adminSetAdmin(const QHttpServerRequest &req);
    QHttpServerResponse adminGroups(const QHttpServerRequest &req);
    QHttpServerResponse adminGetRegistration(const QHttpServerRequest &req);
    QHttpServerResponse adminSetRegistration(const QHttpServerRequest &req);
    QHttpServerResponse adminAccounts(const QHttpServerRequest &req);
    QHttpServerResponse adminGetQuotaSettings(const QHttpServerRequest &req);
    QHttpServerResponse adminSetQuotaSettings(const QHttpServerRequest &req);
    QHttpServerResponse adminResetQuotaAll(const QHttpServerRequest &req);
    QHttpServerResponse adminResetQuota(const QHttpServerRequest &req);
    QFuture<QHttpServerResponse> adminResetPassword(const QHttpServerRequest &req);
    QHttpServerResponse adminSubscription(const QHttpServerRequest &req);

    QHttpServer &m_server;
    Store &m_store;
    RoomHub &m_hub;
    const ServerConfig &m_config;
};

// Shared by the command line: the rules an account name and a password must meet.
QString validateUsername(const QString &name);  // error text, empty when valid
QString validatePassword(const QString &password);
