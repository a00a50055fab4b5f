#pragma once
#include "store.h"

#include <QHash>
#include <QJsonObject>
#include <QObject>
#include <QSet>
#include <QTimer>

#include <memory>
#include <optional>

class QWebSocket;
struct ServerConfig;

// The voice rooms: one WebSocket per member, signalling forwarded between members,
// chat, moderation, screen-share coordination and the talk-time meter.
// Everything runs on the main event loop; no locking.
class RoomHub : public QObject {
    Q_OBJECT
public:
    RoomHub(Store &store, const ServerConfig &config, QObject *parent = nullptr);
    ~RoomHub() override;

    void accept(std::unique_ptr<QWebSocket> socket);

    QStringList onlineNames(qint64 groupId) const;
    bool isOnline(qint64 userId) const { return m_byUser.contains(userId); }
    int onlineAccounts() const { return int(m_byUser.size()); }

    // Writes the talk time counted in memory so REST readers see current figures.
    void flushUsage();
    void flushUsage(qint64 userId);

    // Reactions to changes made through REST.
    void closeGroup(qint64 groupId);
    void dropUser(qint64 userId);
    void dropSession(qint64 sessionId);
    void reloadQuota(std::optional<qint64> userId);  // nullopt: everyone
    void reloadAccount(qint64 userId);

    // -1 means unlimited.
    qint64 dailyLimit(bool isAdmin, bool subscribed) const;
    static QString today();
    static qint64 secondsUntilReset();

private:
    struct Member;
    struct Room;

    void onText(QWebSocket *ws, const QString &text);
    void onDisconnected(QWebSocket *ws);
    void refuse(QWebSocket *ws, int code, const QString &reason, const QJsonObject &notice = {});
    void removeMember(Member *m, const QString &leftType);
    void endVisit(Member *m, int code, const QString &reason);
    void send(Member *m, const QJsonObject &obj);
    void broadcast(Room *room, const QJsonObject &obj, Member *except = nullptr);

    QJsonObject roomInfo(Room *room, Member *me);
    QJsonObject roomState(Room *room, const QJsonObject &lastAction = {});
    QString roleOf(Room *room, Member *m);
    QJsonObject quotaFigures(Member *m) const;
    void checkQuota(Member *m);
    void tick();
    void flushMember(Member *m);

    void handleForward(Member *m, QJsonObject msg);
    void handleChat(Member *m, const QJsonObject &msg);
    void handleDelete(Member *m, const QJsonObject &msg);
    void handleModeration(Member *m, const QString &type, const QJsonObject &msg);
    void handleScreenShare(Member *m, bool start);

    Store &m_store;
    const ServerConfig &m_config;
    QHash<qint64, Room *> m_rooms;
    QHash<qint64, Member *> m_byUser;
    QHash<QWebSocket *, Member *> m_bySocket;
    QTimer m_meter;
    int m_ticks = 0;
};
