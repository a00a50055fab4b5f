/*
 * Persists accounts, sessions, voice groups, room roles, chat messages, per-day usage and settings
 * in SQLite or PostgreSQL, chosen by the database URL. Every statement runs through the Query
 * helper, which takes a cached prepared statement per connection and SQL text, binds values by
 * position and finishes the statement when it goes out of scope. The column lists and their read
 * functions are paired: each SELECT names its columns in the order its reader indexes them. open()
 * must run first; it connects, starts a checkpoint thread for SQLite and brings the schema up to
 * the newest migration. Settings are read through an in-memory cache that setSetting keeps
 * current.
 */
#include "store.h"

#include "config.h"

#include <QDateTime>
#include <QDir>
#include <QFileInfo>
#include <QSqlError>
#include <QSqlQuery>
#include <QUrl>
#include <QUuid>

#include <memory>

namespace {

using StatementCache = QHash<QString, std::shared_ptr<QSqlQuery>>;

// Prepared statements are kept per connection and reused: preparing costs more than
// running most of these statements, and the meter and the chat run them constantly.
QHash<QString, StatementCache> &statementCaches()
{
    // Keyed by connection name, then by SQL text; a function-local static so it exists before any
    // Store uses it.
    static QHash<QString, StatementCache> caches;
    return caches;
}

// With direct set, a fresh unprepared statement is returned and never cached. Otherwise the first
// call for a given text prepares and stores it, and later calls share that same object. A failed
// prepare is returned uncached, so the next call tries again, and its exec then fails and is
// logged.
std::shared_ptr<QSqlQuery> statementFor(const QSqlDatabase &db, const QString &sql, bool direct)
{
    if (direct)
        return std::make_shared<QSqlQuery>(db);
    // operator[] creates an empty cache the first time a connection is seen; the Store destructor
    // removes it again.
    StatementCache &cache = statementCaches()[db.connectionName()];
    if (auto it = cache.constFind(sql); it != cache.constEnd())
        return *it;
    auto stmt = std::make_shared<QSqlQuery>(db);
    if (!stmt->prepare(sql)) {
        qWarning("sql prepare failed: %s [%s]", qPrintable(stmt->lastError().text()), qPrintable(sql));
        return stmt;
    }
    cache.insert(sql, stmt);
    return stmt;
}

// Every statement goes through here: prepared, values bound, never spliced into SQL.
struct Query {
    std::shared_ptr<QSqlQuery> stmt;
    QSqlQuery &q;
    bool ok = false;
    // ok is false when exec fails, and next() then returns false, so callers reading rows simply
    // see none.
    Query(const QSqlDatabase &db, const QString &sql, const QVariantList &args = {})
        : stmt(statementFor(db, sql, args.isEmpty()))
        , q(*stmt)
    {
        // A statement without values is a fixed text (schema, pragmas, counts): PostgreSQL
        // cannot prepare DDL, so those run directly. Anything carrying a value is prepared.
        if (args.isEmpty()) {
            ok = q.exec(sql);
        } else {
            // Values bind by position, so args must follow the order of the ? marks in the SQL.
            for (int i = 0; i < args.size(); ++i)
                q.bindValue(i, args[i]);
            ok = q.exec();
        }
        if (!ok)
            qWarning("sql failed: %s [%s]", qPrintable(q.lastError().text()), qPrintable(sql));
    }
    // Finishing releases the statement's read lock at once, so it never holds back a WAL checkpoint.
    ~Query() { q.finish(); }
    Query(const Query &) = delete;
    Query &operator=(const Query &) = delete;
    // next() checks ok first, so a failed statement yields no rows.
    bool next() { return ok && q.next(); }
    QVariant v(int i) const { return q.value(i); }
    // Maps a SQL NULL to a null QString; an absent avatar therefore reads back as null rather than
    // as text.
    QString s(int i) const { return q.value(i).isNull() ? QString() : q.value(i).toString(); }
    // A NULL reads as 0; migrate() relies on this when MAX(version) runs over an empty table.
    qint64 i(int i) const { return q.value(i).toLongLong(); }
};

// A null QString becomes a typed SQL NULL, which clears the column. Any other string binds as
// text, including an empty one that is not null.
QVariant text(const QString &s)
{
    return s.isNull() ? QVariant(QMetaType::fromType<QString>()) : QVariant(s);
}

// Usernames are unique on this folded form, so "Alice" and "ALICE" both map to "alice" and
// collide.
QString key(const QString &name) { return name.toCaseFolded(); }

// Seconds with a fractional part: 1500 ms past the epoch gives 1.5.
double nowReal() { return double(QDateTime::currentMSecsSinceEpoch()) / 1000.0; }
qint64 nowSecs() { return QDateTime::currentSecsSinceEpoch(); }

// The last column only says whether a GIF exists, so reading an account never loads the GIF data.
// The order must match the indices in readAccount.
const char *kAccountColumns =
    "u.id, u.username, u.is_admin, u.avatar, u.sub_expires_at, (u.avatar_gif IS NOT NULL) ";

// Reads columns 0 to 5 in the order of kAccountColumns.
Account readAccount(const Query &q)
{
    Account a;
    a.id = q.i(0);
    a.username = q.s(1);
    a.isAdmin = q.i(2) != 0;
    a.avatar = q.s(3);
    a.subExpiresAt = q.i(4);
    a.hasGif = q.v(5).toBool();
    return a;
}

// Carries its own FROM and JOIN, so callers append only WHERE or ORDER BY. The LEFT JOIN keeps
// groups whose owner_id is NULL; for those, ownerId reads 0 and ownerName reads null.
const char *kGroupColumns =
    "g.id, g.name, g.is_public, g.owner_id, u.username, g.invite_token FROM voice_groups g "
    "LEFT JOIN users u ON u.id = g.owner_id ";

Group readGroup(const Query &q)
{
    Group g;
    g.id = q.i(0);
    g.name = q.s(1);
    g.isPublic = q.i(2) != 0;
    g.ownerId = q.i(3);
    g.ownerName = q.s(4);
    g.inviteToken = q.s(5);
    return g;
}

// The inner join to users drops messages without an author row. The LEFT JOIN to r fetches the
// quoted text, which becomes NULL once the replied-to message is gone, while reply_username stays
// because it is stored on the message itself.
const char *kMessageColumns =
    "m.id, m.group_id, m.user_id, u.username, m.content, m.created_at, m.reply_to, m.reply_username, r.content "
    "FROM messages m JOIN users u ON u.id = m.user_id LEFT JOIN messages r ON r.id = m.reply_to ";

Message readMessage(const Query &q)
{
    Message m;
    m.id = q.i(0);
    m.groupId = q.i(1);
    m.userId = q.i(2);
    m.username = q.s(3);
    m.content = q.s(4);
    m.createdAt = q.v(5).toDouble();
    // replyTo stays empty unless the row names a message; an empty value is how a plain message is
    // told apart from a reply.
    if (!q.v(6).isNull())
        m.replyTo = q.i(6);
    m.replyUsername = q.s(7);
    m.replyContent = q.s(8);
    return m;
}

// The order matches the column order in bubbleStyle's SELECT and setBubbleStyle's UPDATE, which
// both index by position.
const QStringList kStyleKeys {QStringLiteral("bubble_color"), QStringLiteral("bubble_pattern"),
                              QStringLiteral("bubble_pattern_color"), QStringLiteral("avatar_decoration"),
                              QStringLiteral("avatar_decoration_color")};

}  // namespace

// The checkpoint thread is stopped first, so no second connection to the file is still open. The
// cached statements are dropped before the connection is closed and removed, because Qt warns on
// removeDatabase while queries still use it.
Store::~Store()
{
    if (m_checkpointer) {
        // The thread checks for interruption every 100 ms, so wait() returns soon after this
        // request.
        m_checkpointer->requestInterruption();
        m_checkpointer->wait();
    }
    statementCaches().remove(m_connection);
    if (m_db.isValid()) {
        m_db.close();
        // Releases this handle's reference, so removeDatabase finds the connection unused.
        m_db = QSqlDatabase();
        QSqlDatabase::removeDatabase(m_connection);
    }
}

bool Store::open(const ServerConfig &config, QString *error)
{
    // These defaults become the fallbacks in freeDailySeconds, subDailySeconds and
    // registrationOpen when the settings table has no row.
    m_defaultFree = config.freeDailySeconds;
    m_defaultSub = config.subDailySeconds;
    m_defaultRegistration = config.registrationOpenDefault;
    // Qt registers connections globally by name; a random suffix keeps two Stores in one process
    // from sharing one connection.
    m_connection = QStringLiteral("quavel-") + QUuid::createUuid().toString(QUuid::WithoutBraces);

    const QUrl url(config.dbUrl);
    const QString scheme = url.scheme().toLower();
    if (config.dbUrl.isEmpty() || scheme == QLatin1String("sqlite")) {
        QString path = config.dbUrl.isEmpty() ? config.sqlitePath() : url.path();
        if (path.isEmpty()) {
            *error = QStringLiteral("sqlite URL without a path");
            return false;
        }
        // SQLite does not create missing directories, so the parent directory is made first.
        QDir().mkpath(QFileInfo(path).absolutePath());
        m_db = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), m_connection);
        m_db.setDatabaseName(path);
        // A writer blocked by the checkpoint connection retries for up to 5000 ms instead of
        // failing at once.
        m_db.setConnectOptions(QStringLiteral("QSQLITE_BUSY_TIMEOUT=5000"));
    } else if (scheme == QLatin1String("postgres") || scheme == QLatin1String("postgresql")) {
        m_db = QSqlDatabase::addDatabase(QStringLiteral("QPSQL"), m_connection);
        m_db.setHostName(url.host().isEmpty() ? QStringLiteral("localhost") : url.host());
        m_db.setPort(url.port(5432));
        m_db.setUserName(url.userName());
        m_db.setPassword(url.password());
        // The path minus its leading slash is the database name: "/voice" becomes "voice".
        m_db.setDatabaseName(url.path().mid(1));
    } else {
        *error = QStringLiteral("unsupported database URL scheme: %1 (use sqlite:///path or postgresql://...)").arg(scheme);
        return false;
    }
    // addDatabase returns an invalid handle when the driver plugin cannot be loaded.
    if (!m_db.isValid()) {
        *error = QStringLiteral("database driver not available");
        return false;
    }
    if (!m_db.open()) {
        *error = m_db.lastError().text();
        return false;
    }
    if (m_db.driverName() == QLatin1String("QSQLITE")) {
        // SQLite enforces the ON DELETE CASCADE clauses in the schema only with foreign keys
        // switched on for the connection.
        Query(m_db, QStringLiteral("PRAGMA foreign_keys = ON"));
        // In WAL mode readers keep working while a write is in progress.
        Query(m_db, QStringLiteral("PRAGMA journal_mode = WAL"));
        Query(m_db, QStringLiteral("PRAGMA synchronous = NORMAL"));
        // Checkpoints copy the log into the database file and sync it, which can take tens
        // of milliseconds; a thread with its own connection does them, so the event loop
        // (rooms, chat) never waits on the disk for that.
        Query(m_db, QStringLiteral("PRAGMA wal_autocheckpoint = 0"));
        // The thread receives the file path and its own connection name by value, since a
        // QSqlDatabase handle belongs to the thread that made it.
        const QString path = m_db.databaseName();
        const QString name = m_connection + QStringLiteral("-checkpoint");
        m_checkpointer.reset(QThread::create([path, name] {
            {
                // The inner scope destroys this handle before removeDatabase runs below.
                QSqlDatabase db = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), name);
                db.setDatabaseName(path);
                db.setConnectOptions(QStringLiteral("QSQLITE_BUSY_TIMEOUT=5000"));
                if (db.open()) {
                    while (!QThread::currentThread()->isInterruptionRequested()) {
                        // 20 naps of 100 ms give about two seconds between checkpoints, while
                        // still reacting to interruption within 100 ms.
                        for (int i = 0; i < 20 && !QThread::currentThread()->isInterruptionRequested(); ++i)
                            QThread::msleep(100);
                        // PASSIVE copies only what it can without waiting on readers or writers,
                        // so it never blocks the main connection.
                        QSqlQuery(db).exec(QStringLiteral("PRAGMA wal_checkpoint(PASSIVE)"));
                    }
                    db.close();
                }
            }
            QSqlDatabase::removeDatabase(name);
        }));
        m_checkpointer->start();
    }
    // Runs on every open, so a database left at an older version is brought up to date before use.
    return migrate(error);
}

// Substituted for %1 in the CREATE TABLE texts so ids auto-increment on either engine.
QString Store::idColumn() const
{
    return m_db.driverName() == QLatin1String("QPSQL") ? QStringLiteral("BIGSERIAL PRIMARY KEY")
                                                       : QStringLiteral("INTEGER PRIMARY KEY AUTOINCREMENT");
}

bool Store::migrate(QString *error)
{
    const QString id = idColumn();
    // Each entry moves the schema one version up; append, never edit, once released.
    const QList<QStringList> migrations {
        {
            QStringLiteral("CREATE TABLE users (id %1, username TEXT NOT NULL, username_key TEXT NOT NULL UNIQUE, "
                           "password_hash TEXT NOT NULL, is_admin INTEGER NOT NULL DEFAULT 0, avatar TEXT, "
                           "created_at BIGINT NOT NULL, sub_expires_at BIGINT NOT NULL DEFAULT 0, "
                           "bubble_color TEXT, bubble_pattern TEXT, bubble_pattern_color TEXT, "
                           "avatar_decoration TEXT, avatar_decoration_color TEXT, "
                           "avatar_gif TEXT, avatar_gif_etag TEXT)").arg(id),
            QStringLiteral("CREATE TABLE sessions (id %1, user_id BIGINT NOT NULL REFERENCES users(id) ON DELETE CASCADE, "
                           "token_hash TEXT NOT NULL UNIQUE, platform TEXT NOT NULL, device_name TEXT, "
                           "created_at BIGINT NOT NULL, last_seen DOUBLE PRECISION NOT NULL, ip TEXT)").arg(id),
            QStringLiteral("CREATE TABLE voice_groups (id %1, name TEXT NOT NULL, is_public INTEGER NOT NULL, "
                           "owner_id BIGINT REFERENCES users(id) ON DELETE CASCADE, invite_token TEXT NOT NULL UNIQUE, "
                           "created_at BIGINT NOT NULL)").arg(id),
            QStringLiteral("CREATE TABLE group_members (group_id BIGINT NOT NULL REFERENCES voice_groups(id) ON DELETE CASCADE, "
                           "user_id BIGINT NOT NULL REFERENCES users(id) ON DELETE CASCADE, PRIMARY KEY (group_id, user_id))"),
            QStringLiteral("CREATE TABLE room_roles (group_id BIGINT NOT NULL REFERENCES voice_groups(id) ON DELETE CASCADE, "
                           "user_id BIGINT NOT NULL REFERENCES users(id) ON DELETE CASCADE, role TEXT NOT NULL, "
                           "created_at BIGINT NOT NULL, PRIMARY KEY (group_id, user_id, role))"),
            QStringLiteral("CREATE TABLE messages (id %1, group_id BIGINT NOT NULL REFERENCES voice_groups(id) ON DELETE CASCADE, "
                           "user_id BIGINT NOT NULL REFERENCES users(id) ON DELETE CASCADE, content TEXT NOT NULL, "
                           "created_at DOUBLE PRECISION NOT NULL, reply_to BIGINT, reply_username TEXT)").arg(id),
            QStringLiteral("CREATE INDEX messages_by_group ON messages (group_id, id)"),
            QStringLiteral("CREATE TABLE usage_days (user_id BIGINT NOT NULL REFERENCES users(id) ON DELETE CASCADE, "
                           "day TEXT NOT NULL, seconds BIGINT NOT NULL DEFAULT 0, quota_seconds BIGINT NOT NULL DEFAULT 0, "
                           "est_bytes BIGINT NOT NULL DEFAULT 0, forced_kicks INTEGER NOT NULL DEFAULT 0, "
                           "PRIMARY KEY (user_id, day))"),
            QStringLiteral("CREATE TABLE usage_ips (user_id BIGINT NOT NULL REFERENCES users(id) ON DELETE CASCADE, "
                           "day TEXT NOT NULL, ip TEXT NOT NULL, PRIMARY KEY (user_id, day, ip))"),
            QStringLiteral("CREATE TABLE settings (key TEXT PRIMARY KEY, value TEXT NOT NULL)"),
        },
    };

    // Creates the version table itself on a new database.
    Query(m_db, QStringLiteral("CREATE TABLE IF NOT EXISTS schema_version (version INTEGER NOT NULL)"));
    Query current(m_db, QStringLiteral("SELECT MAX(version) FROM schema_version"));
    // On an empty table MAX gives one row holding NULL, which reads as 0. A new database therefore
    // starts at version 0 and applies entry 0, then stores 1.
    int version = current.next() ? int(current.i(0)) : 0;
    // A database written by a service with more migrations than this list is refused rather than
    // used with an unknown schema.
    if (version > migrations.size()) {
        *error = QStringLiteral("database schema version %1 is newer than this service (%2)").arg(version).arg(migrations.size());
        return false;
    }
    for (; version < migrations.size(); ++version) {
        // Each version is applied in its own transaction, so a failing step rolls back only that
        // version.
        m_db.transaction();
        for (const QString &sql : migrations[version]) {
            Query step(m_db, sql);
            if (!step.ok) {
                m_db.rollback();
                *error = QStringLiteral("migration to version %1 failed: %2").arg(version + 1).arg(step.q.lastError().text());
                return false;
            }
        }
        // Deleting and then inserting keeps exactly one row, which holds the new version.
        Query(m_db, QStringLiteral("DELETE FROM schema_version"));
        Query(m_db, QStringLiteral("INSERT INTO schema_version (version) VALUES (?)"), {version + 1});
        m_db.commit();
    }
    return true;
}

// The first answer for a key, found or fallback, is cached and returned on every later call until
// setSetting changes it, even if a later call passes a different fallback.
QString Store::setting(const QString &k, const QString &fallback) const
{
    auto it = m_settings.constFind(k);
    if (it != m_settings.constEnd())
        return *it;
    // Absent keys are cached too: the meter asks for the allowances of every member every second.
    Query q(m_db, QStringLiteral("SELECT value FROM settings WHERE key = ?"), {k});
    // For example, with no "free_daily_seconds" row and a default of 3600, "3600" is returned and
    // cached.
    const QString value = q.next() ? q.s(0) : fallback;
    m_settings.insert(k, value);
    return value;
}

void Store::setSetting(const QString &k, const QString &value)
{
    // Upsert: the first write inserts and later writes overwrite the value.
    Query(m_db, QStringLiteral("INSERT INTO settings (key, value) VALUES (?, ?) ON CONFLICT (key) DO UPDATE SET value = excluded.value"),
          {k, value});
    // Updating the cache makes the new value visible at once to setting() readers.
    m_settings.insert(k, value);
}

int Store::freeDailySeconds() const
{
    // Text that is not a number converts to 0.
    return setting(QStringLiteral("free_daily_seconds"), QString::number(m_defaultFree)).toInt();
}

int Store::subDailySeconds() const
{
    return setting(QStringLiteral("sub_daily_seconds"), QString::number(m_defaultSub)).toInt();
}

bool Store::registrationOpen() const
{
    // Only the exact text "1" counts as open.
    return setting(QStringLiteral("registration_enabled"), m_defaultRegistration ? QStringLiteral("1") : QStringLiteral("0"))
        == QLatin1String("1");
}

std::optional<Account> Store::accountById(qint64 id)
{
    Query q(m_db, QStringLiteral("SELECT %1 FROM users u WHERE u.id = ?").arg(QLatin1String(kAccountColumns)), {id});
    if (q.next())
        return readAccount(q);
    return std::nullopt;
}

std::optional<Account> Store::accountByName(const QString &name)
{
    Query q(m_db, QStringLiteral("SELECT %1 FROM users u WHERE u.username_key = ?").arg(QLatin1String(kAccountColumns)),
            {key(name)});
    if (q.next())
        return readAccount(q);
    return std::nullopt;
}

// Returns nullopt when the name is taken in any letter case, or when the insert fails. The UNIQUE
// constraint on username_key also refuses a duplicate that appears between the check and the
// insert.
std::optional<qint64> Store::createAccount(const QString &name, const QString &passwordHash, bool isAdmin)
{
    if (accountByName(name))
        return std::nullopt;
    Query q(m_db, QStringLiteral("INSERT INTO users (username, username_key, password_hash, is_admin, created_at) "
                                 "VALUES (?, ?, ?, ?, ?) RETURNING id"),
            {name, key(name), passwordHash, isAdmin ? 1 : 0, nowSecs()});
    if (q.next())
        return q.i(0);
    return std::nullopt;
}

QString Store::passwordHash(qint64 userId)
{
    Query q(m_db, QStringLiteral("SELECT password_hash FROM users WHERE id = ?"), {userId});
    // An unknown user gives a null string.
    return q.next() ? q.s(0) : QString();
}

void Store::setPasswordHash(qint64 userId, const QString &hash)
{
    Query(m_db, QStringLiteral("UPDATE users SET password_hash = ? WHERE id = ?"), {hash, userId});
}

// Refused only when the folded name belongs to someone else, so a user may change the case of
// their own name, for example "bob" to "Bob".
bool Store::rename(qint64 userId, const QString &name)
{
    if (auto other = accountByName(name); other && other->id != userId)
        return false;
    Query q(m_db, QStringLiteral("UPDATE users SET username = ?, username_key = ? WHERE id = ?"), {name, key(name), userId});
    return q.ok;
}

void Store::setAvatar(qint64 userId, const QString &avatar)
{
    Query(m_db, QStringLiteral("UPDATE users SET avatar = ? WHERE id = ?"), {text(avatar), userId});
}

void Store::setAdmin(qint64 userId, bool admin)
{
    Query(m_db, QStringLiteral("UPDATE users SET is_admin = ? WHERE id = ?"), {admin ? 1 : 0, userId});
}

void Store::setSubscription(qint64 userId, qint64 expiresAt)
{
    Query(m_db, QStringLiteral("UPDATE users SET sub_expires_at = ? WHERE id = ?"), {expiresAt, userId});
}

// With the cascades, this also removes the user's sessions, owned groups, memberships, roles,
// messages and usage rows.
void Store::deleteAccount(qint64 userId)
{
    Query(m_db, QStringLiteral("DELETE FROM users WHERE id = ?"), {userId});
}

QList<Account> Store::allAccounts()
{
    QList<Account> out;
    // No values to bind, so this runs directly and is not cached.
    Query q(m_db, QStringLiteral("SELECT %1 FROM users u ORDER BY u.id").arg(QLatin1String(kAccountColumns)));
    while (q.next())
        out.append(readAccount(q));
    return out;
}

int Store::adminCount()
{
    // Matches the 1 written by setAdmin and createAccount.
    Query q(m_db, QStringLiteral("SELECT COUNT(*) FROM users WHERE is_admin = 1"));
    return q.next() ? int(q.i(0)) : 0;
}

// Only the token digest is stored. Returns the new session id, or 0 when the insert fails.
qint64 Store::createSession(qint64 userId, const QString &tokenDigest, const QString &platform,
                            const QString &deviceName, const QString &ip)
{
    Query q(m_db, QStringLiteral("INSERT INTO sessions (user_id, token_hash, platform, device_name, created_at, last_seen, ip) "
                                 "VALUES (?, ?, ?, ?, ?, ?, ?) RETURNING id"),
            {userId, tokenDigest, platform, text(deviceName), nowSecs(), nowReal(), text(ip)});
    return q.next() ? q.i(0) : 0;
}

// Looks the session up by digest, which is unique in the table, so at most one row matches.
std::optional<SessionRow> Store::sessionByDigest(const QString &digest)
{
    Query q(m_db, QStringLiteral("SELECT id, user_id, platform, device_name, last_seen, ip FROM sessions WHERE token_hash = ?"),
            {digest});
    if (!q.next())
        return std::nullopt;
    return SessionRow {q.i(0), q.i(1), q.s(2), q.s(3), q.v(4).toDouble(), q.s(5)};
}

void Store::touchSession(qint64 sessionId, const QString &ip)
{
    Query(m_db, QStringLiteral("UPDATE sessions SET last_seen = ?, ip = ? WHERE id = ?"), {nowReal(), text(ip), sessionId});
}

// After this the previous token's digest no longer matches any session.
void Store::rotateSessionToken(qint64 sessionId, const QString &digest)
{
    Query(m_db, QStringLiteral("UPDATE sessions SET token_hash = ? WHERE id = ?"), {digest, sessionId});
}

QList<SessionRow> Store::sessionsOf(qint64 userId)
{
    QList<SessionRow> out;
    // Most recently seen sessions come first.
    Query q(m_db, QStringLiteral("SELECT id, user_id, platform, device_name, last_seen, ip FROM sessions "
                                 "WHERE user_id = ? ORDER BY last_seen DESC"),
            {userId});
    while (q.next())
        out.append(SessionRow {q.i(0), q.i(1), q.s(2), q.s(3), q.v(4).toDouble(), q.s(5)});
    return out;
}

bool Store::deleteSession(qint64 sessionId, qint64 userId)
{
    // Deletes only when the session belongs to the given user. Returns false when nothing matched.
    Query q(m_db, QStringLiteral("DELETE FROM sessions WHERE id = ? AND user_id = ?"), {sessionId, userId});
    return q.ok && q.q.numRowsAffected() > 0;
}

std::optional<Group> Store::group(qint64 id)
{
    Query q(m_db, QStringLiteral("SELECT %1 WHERE g.id = ?").arg(QLatin1String(kGroupColumns)), {id});
    if (q.next())
        return readGroup(q);
    return std::nullopt;
}

std::optional<Group> Store::groupByInvite(const QString &token)
{
    Query q(m_db, QStringLiteral("SELECT %1 WHERE g.invite_token = ?").arg(QLatin1String(kGroupColumns)), {token});
    if (q.next())
        return readGroup(q);
    return std::nullopt;
}

QList<Group> Store::groupsVisibleTo(qint64 userId)
{
    QList<Group> out;
    // A group is listed when it is public, owned by the user, or has the user as a member. userId
    // is bound twice, once for each ? mark.
    Query q(m_db, QStringLiteral("SELECT %1 WHERE g.is_public = 1 OR g.owner_id = ? OR EXISTS "
                                 "(SELECT 1 FROM group_members gm WHERE gm.group_id = g.id AND gm.user_id = ?) ORDER BY g.id")
                      .arg(QLatin1String(kGroupColumns)),
            {userId, userId});
    while (q.next())
        out.append(readGroup(q));
    return out;
}

QList<Group> Store::allGroups()
{
    QList<Group> out;
    Query q(m_db, QStringLiteral("SELECT %1 ORDER BY g.id").arg(QLatin1String(kGroupColumns)));
    while (q.next())
        out.append(readGroup(q));
    return out;
}

// The owner is also added as a member, so membership checks pass for the owner.
std::optional<qint64> Store::createGroup(const QString &name, bool isPublic, qint64 ownerId, const QString &inviteToken)
{
    Query q(m_db, QStringLiteral("INSERT INTO voice_groups (name, is_public, owner_id, invite_token, created_at) "
                                 "VALUES (?, ?, ?, ?, ?) RETURNING id"),
            {name, isPublic ? 1 : 0, ownerId, inviteToken, nowSecs()});
    if (!q.next())
        return std::nullopt;
    const qint64 id = q.i(0);
    // Finishes the insert's statement before addMember runs a second statement on the same
    // connection, instead of waiting for the Query to leave scope.
    q.q.finish();
    addMember(id, ownerId);
    return id;
}

int Store::groupsOwnedBy(qint64 userId)
{
    Query q(m_db, QStringLiteral("SELECT COUNT(*) FROM voice_groups WHERE owner_id = ?"), {userId});
    return q.next() ? int(q.i(0)) : 0;
}

void Store::addMember(qint64 groupId, qint64 userId)
{
    // Adding an existing member does nothing, so repeated joins are harmless.
    Query(m_db, QStringLiteral("INSERT INTO group_members (group_id, user_id) VALUES (?, ?) ON CONFLICT DO NOTHING"),
          {groupId, userId});
}

bool Store::isMember(qint64 groupId, qint64 userId)
{
    Query q(m_db, QStringLiteral("SELECT 1 FROM group_members WHERE group_id = ? AND user_id = ?"), {groupId, userId});
    return q.next();
}

void Store::deleteGroup(qint64 groupId)
{
    // The cascades remove the history, the memberships, the moderators and the bans.
    Query(m_db, QStringLiteral("DELETE FROM voice_groups WHERE id = ?"), {groupId});
}

bool Store::hasRole(qint64 groupId, qint64 userId, const QString &role)
{
    Query q(m_db, QStringLiteral("SELECT 1 FROM room_roles WHERE group_id = ? AND user_id = ? AND role = ?"),
            {groupId, userId, role});
    return q.next();
}

// Granting an existing role and revoking a missing one both leave the table unchanged.
void Store::setRole(qint64 groupId, qint64 userId, const QString &role, bool on)
{
    if (on)
        Query(m_db, QStringLiteral("INSERT INTO room_roles (group_id, user_id, role, created_at) VALUES (?, ?, ?, ?) "
                                   "ON CONFLICT DO NOTHING"),
              {groupId, userId, role, nowSecs()});
    else
        Query(m_db, QStringLiteral("DELETE FROM room_roles WHERE group_id = ? AND user_id = ? AND role = ?"),
              {groupId, userId, role});
}

QStringList Store::roleNames(qint64 groupId, const QString &role)
{
    QStringList out;
    // Names come in the order the roles were granted, with the user id breaking ties.
    Query q(m_db, QStringLiteral("SELECT u.username FROM room_roles r JOIN users u ON u.id = r.user_id "
                                 "WHERE r.group_id = ? AND r.role = ? ORDER BY r.created_at, u.id"),
            {groupId, role});
    while (q.next())
        out.append(q.s(0));
    return out;
}

std::optional<Message> Store::message(qint64 id)
{
    Query q(m_db, QStringLiteral("SELECT %1 WHERE m.id = ?").arg(QLatin1String(kMessageColumns)), {id});
    if (q.next())
        return readMessage(q);
    return std::nullopt;
}

std::optional<qint64> Store::addMessage(qint64 groupId, qint64 userId, const QString &content, double createdAt,
                                         std::optional<qint64> replyTo, const QString &replyUsername)
{
    Query q(m_db, QStringLiteral("INSERT INTO messages (group_id, user_id, content, created_at, reply_to, reply_username) "
                                 "VALUES (?, ?, ?, ?, ?, ?) RETURNING id"),
            {groupId, userId, content, createdAt,
             replyTo ? QVariant(*replyTo) : QVariant(QMetaType::fromType<qint64>()), text(replyUsername)});
    if (!q.next())
        return std::nullopt;
    return q.i(0);
}

void Store::deleteMessage(qint64 id)
{
    Query(m_db, QStringLiteral("DELETE FROM messages WHERE id = ?"), {id});
}

// The query takes the newest rows first so LIMIT keeps the latest ones, and prepending restores
// oldest-first order. With limit 3 and ids 10, 9 and 8, the list becomes 8, 9, 10.
QList<Message> Store::recentMessages(qint64 groupId, int limit)
{
    QList<Message> out;
    Query q(m_db, QStringLiteral("SELECT %1 WHERE m.group_id = ? ORDER BY m.id DESC LIMIT ?").arg(QLatin1String(kMessageColumns)),
            {groupId, limit});
    while (q.next())
        out.prepend(readMessage(q));
    return out;
}

// Every key in kStyleKeys is always present. Unset columns, or an unknown user, give JSON null.
QJsonObject Store::bubbleStyle(qint64 userId)
{
    QJsonObject out;
    Query q(m_db, QStringLiteral("SELECT bubble_color, bubble_pattern, bubble_pattern_color, avatar_decoration, "
                                 "avatar_decoration_color FROM users WHERE id = ?"),
            {userId});
    const bool found = q.next();
    for (int i = 0; i < kStyleKeys.size(); ++i)
        out.insert(kStyleKeys[i], found && !q.v(i).isNull() ? QJsonValue(q.s(i)) : QJsonValue());
    return out;
}

// True when at least one style field is set.
bool Store::hasBubbleStyle(qint64 userId)
{
    const QJsonObject style = bubbleStyle(userId);
    for (auto it = style.begin(); it != style.end(); ++it)
        if (!it->isNull())
            return true;
    return false;
}

void Store::setBubbleStyle(qint64 userId, const QJsonObject &style)
{
    QVariantList args;
    for (const QString &k : kStyleKeys)
        args.append(style.value(k).isString() ? QVariant(style.value(k).toString()) : QVariant(QMetaType::fromType<QString>()));
    args.append(userId);
    Query(m_db, QStringLiteral("UPDATE users SET bubble_color = ?, bubble_pattern = ?, bubble_pattern_color = ?, "
                               "avatar_decoration = ?, avatar_decoration_color = ? WHERE id = ?"),
          args);
}

// Returns the base64 data with its etag, only for users who have a GIF.
std::optional<std::pair<QString, QString>> Store::gif(qint64 userId)
{
    Query q(m_db, QStringLiteral("SELECT avatar_gif, avatar_gif_etag FROM users WHERE id = ? AND avatar_gif IS NOT NULL"),
            {userId});
    if (q.next())
        return std::make_pair(q.s(0), q.s(1));
    return std::nullopt;
}

void Store::setGif(qint64 userId, const QString &base64, const QString &etag)
{
    Query(m_db, QStringLiteral("UPDATE users SET avatar_gif = ?, avatar_gif_etag = ? WHERE id = ?"),
          {text(base64), text(etag), userId});
}

// The same seconds go into both seconds and quota_seconds; resetQuota later zeroes only the quota
// column. Starting from 120/120, adding 30 gives 150/150; a reset gives 150/0; adding 10 gives
// 160/10.
void Store::addUsage(qint64 userId, const QString &day, qint64 seconds, qint64 bytes)
{
    Query(m_db, QStringLiteral("INSERT INTO usage_days (user_id, day, seconds, quota_seconds, est_bytes) VALUES (?, ?, ?, ?, ?) "
                               "ON CONFLICT (user_id, day) DO UPDATE SET seconds = usage_days.seconds + excluded.seconds, "
                               "quota_seconds = usage_days.quota_seconds + excluded.quota_seconds, "
                               "est_bytes = usage_days.est_bytes + excluded.est_bytes"),
          {userId, day, seconds, seconds, bytes});
}

UsageRow Store::usage(qint64 userId, const QString &day)
{
    Query q(m_db, QStringLiteral("SELECT seconds, quota_seconds, est_bytes, forced_kicks FROM usage_days WHERE user_id = ? AND day = ?"),
            {userId, day});
    // A day with no row gives a default-constructed UsageRow.
    if (!q.next())
        return {};
    return UsageRow {q.i(0), q.i(1), q.i(2), int(q.i(3))};
}

void Store::resetQuota(qint64 userId, const QString &day)
{
    Query(m_db, QStringLiteral("UPDATE usage_days SET quota_seconds = 0 WHERE user_id = ? AND day = ?"), {userId, day});
}

void Store::resetQuotaAll(const QString &day)
{
    Query(m_db, QStringLiteral("UPDATE usage_days SET quota_seconds = 0 WHERE day = ?"), {day});
}

// On a day with no row yet, this creates one with the other counters at their defaults of 0.
void Store::addForcedKick(qint64 userId, const QString &day)
{
    Query(m_db, QStringLiteral("INSERT INTO usage_days (user_id, day, forced_kicks) VALUES (?, ?, 1) "
                               "ON CONFLICT (user_id, day) DO UPDATE SET forced_kicks = usage_days.forced_kicks + 1"),
          {userId, day});
}

// Empty addresses are skipped, and an address already recorded for that user and day is ignored.
void Store::addIp(qint64 userId, const QString &day, const QString &ip)
{
    if (ip.isEmpty())
        return;
    Query(m_db, QStringLiteral("INSERT INTO usage_ips (user_id, day, ip) VALUES (?, ?, ?) ON CONFLICT DO NOTHING"),
          {userId, day, ip});
}

QHash<qint64, UsageRow> Store::usageOn(const QString &day)
{
    QHash<qint64, UsageRow> out;
    Query q(m_db, QStringLiteral("SELECT user_id, seconds, quota_seconds, est_bytes, forced_kicks FROM usage_days WHERE day = ?"),
            {day});
    while (q.next())
        out.insert(q.i(0), UsageRow {q.i(1), q.i(2), q.i(3), int(q.i(4))});
    return out;
}

QHash<qint64, UsageRow> Store::usageSince(const QString &firstDay)
{
    QHash<qint64, UsageRow> out;
    // Sums each user's rows over every day whose text is not less than firstDay.
    Query q(m_db, QStringLiteral("SELECT user_id, SUM(seconds), SUM(quota_seconds), SUM(est_bytes), SUM(forced_kicks) "
                                 "FROM usage_days WHERE day >= ? GROUP BY user_id"),
            {firstDay});
    while (q.next())
        out.insert(q.i(0), UsageRow {q.i(1), q.i(2), q.i(3), int(q.i(4))});
    return out;
}

QHash<qint64, int> Store::distinctIpsOn(const QString &day)
{
    QHash<qint64, int> out;
    // Each row is one distinct address, because user, day and ip form the key, so COUNT(*) gives
    // the number of distinct addresses.
    Query q(m_db, QStringLiteral("SELECT user_id, COUNT(*) FROM usage_ips WHERE day = ? GROUP BY user_id"), {day});
    while (q.next())
        out.insert(q.i(0), int(q.i(1)));
    return out;
}
