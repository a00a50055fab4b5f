#pragma once
#include <QHash>
#include <QJsonObject>
#include <QList>
#include <QSqlDatabase>
#include <QString>
#include <QThread>
#include <QVariant>

#include <memory>

#include <optional>

struct ServerConfig;

// One account as the service sees it.
struct Account {
    qint64 id = 0;
    QString username;
    bool isAdmin = false;
    QString avatar;          // null when none
    qint64 subExpiresAt = 0; // seconds since the epoch; 0 when never subscribed
    bool hasGif = false;
    bool subscribed(qint64 now) const { return subExpiresAt > now; }
};

struct SessionRow {
    qint64 id = 0;
    qint64 userId = 0;
    QString platform;
    QString deviceName;
    double lastSeen = 0;
    QString ip;
};

struct Group {
    qint64 id = 0;
    QString name;
    bool isPublic = true;
    qint64 ownerId = 0;
    QString ownerName;
    QString inviteToken;
};

struct Message {
    qint64 id = 0;
    qint64 groupId = 0;
    qint64 userId = 0;
    QString username;
    QString content;
    double createdAt = 0;
    std::optional<qint64> replyTo;
    QString replyUsername; // null when none
    QString replyContent;  // null when none or deleted
};

struct UsageRow {
    qint64 seconds = 0;      // talk time, for statistics
    qint64 quotaSeconds = 0; // talk time counted against the allowance (zeroed by a reset)
    qint64 bytes = 0;        // estimated relay traffic
    int forcedKicks = 0;
};

// All persistent state, behind prepared statements only. Works on SQLite (default)
// and PostgreSQL; the schema is versioned and migrated on open.
class Store {
public:
    ~Store();
    bool open(const ServerConfig &config, QString *error);
    QString driverName() const { return m_db.driverName(); }
    // Groups many small writes into one commit (the usage flush of every member).
    void begin() { m_db.transaction(); }
    void commit() { m_db.commit(); }

    // Settings kept in the database so administrators can change them at run time.
    QString setting(const QString &key, const QString &fallback) const;
    void setSetting(const QString &key, const QString &value);
    int freeDailySeconds() const;
    int subDailySeconds() const;
    bool registrationOpen() const;

    std::optional<Account> accountById(qint64 id);
    std::optional<Account> accountByName(const QString &name);
    // Empty optional when the name is taken.
    std::optional<qint64> createAccount(const QString &name, const QString &passwordHash, bool isAdmin);
    QString passwordHash(qint64 userId);
    void setPasswordHash(qint64 userId, const QString &hash);
    bool rename(qint64 userId, const QString &name);
    void setAvatar(qint64 userId, const QString &avatar);
    void setAdmin(qint64 userId, bool admin);
    void setSubscription(qint64 userId, qint64 expiresAt);
    void deleteAccount(qint64 userId);
    QList<Account> allAccounts();
    int adminCount();

    qint64 createSession(qint64 userId, const QString &tokenDigest, const QString &platform,
                         const QString &deviceName, const QString &ip);
    std::optional<SessionRow> sessionByDigest(const QString &digest);
    void touchSession(qint64 sessionId, const QString &ip);
    void rotateSessionToken(qint64 sessionId, const QString &digest);
    QList<SessionRow> sessionsOf(qint64 userId);
    bool deleteSession(qint64 sessionId, qint64 userId);

    std::optional<Group> group(qint64 id);
    std::optional<Group> groupByInvite(const QString &token);
    QList<Group> groupsVisibleTo(qint64 userId);
    QList<Group> allGroups();
    std::optional<qint64> createGroup(const QString &name, bool isPublic, qint64 ownerId, const QString &inviteToken);
    int groupsOwnedBy(qint64 userId);
    void addMember(qint64 groupId, qint64 userId);
    bool isMember(qint64 groupId, qint64 userId);
    void deleteGroup(qint64 groupId);

    bool hasRole(qint64 groupId, qint64 userId, const QString &role);
    void setRole(qint64 groupId, qint64 userId, const QString &role, bool on);
    QStringList roleNames(qint64 groupId, const QString &role);

    std::optional<Message> message(qint64 id);
    std::optional<qint64> addMessage(qint64 groupId, qint64 userId, const QString &content, double createdAt,
                                      std::optional<qint64> replyTo, const QString &replyUsername);
    void deleteMessage(qint64 id);
    QList<Message> recentMessages(qint64 groupId, int limit);

    QJsonObject bubbleStyle(qint64 userId);  // the five style keys, texts or null
    bool hasBubbleStyle(qint64 userId);
    void setBubbleStyle(qint64 userId, const QJsonObject &style);
    // Base64 GIF and its entity tag; empty optional when the user has none.
    std::optional<std::pair<QString, QString>> gif(qint64 userId);
    void setGif(qint64 userId, const QString &base64, const QString &etag);

    void addUsage(qint64 userId, const QString &day, qint64 seconds, qint64 bytes);
    UsageRow usage(qint64 userId, const QString &day);
    void resetQuota(qint64 userId, const QString &day);
    void resetQuotaAll(const QString &day);
    void addForcedKick(qint64 userId, const QString &day);
    void addIp(qint64 userId, const QString &day, const QString &ip);
    QHash<qint64, UsageRow> usageOn(const QString &day);
    QHash<qint64, UsageRow> usageSince(const QString &firstDay);  // summed per user
    QHash<qint64, int> distinctIpsOn(const QString &day);

private:
    bool migrate(QString *error);
    QString idColumn() const;
    QString m_connection;
    QSqlDatabase m_db;
    mutable QHash<QString, QString> m_settings;
    int m_defaultFree = 3600;
    int m_defaultSub = 21600;
    bool m_defaultRegistration = true;
    std::unique_ptr<QThread> m_checkpointer;
};
