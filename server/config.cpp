/*
 * Fills a ServerConfig from an INI file on top of its defaults: a key that is present and valid
 * replaces the field, while an absent or invalid key leaves it unchanged. Paths resolve against
 * the file's own directory. Warning levels parse from either a list or comma text. The changelog
 * is read as a JSON array from a separate file. loadFile stops at the first error and returns its
 * text, so fields read before a changelog error keep their new values. sqlitePath derives the
 * database file from dataDir.
 */
#include "config.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QSettings>

QString ServerConfig::loadFile(const QString &path)
{
    if (!QFileInfo::exists(path))
        return QStringLiteral("config file not found: %1").arg(path);
    QSettings ini(path, QSettings::IniFormat);
    if (ini.status() != QSettings::NoError)
        return QStringLiteral("cannot read config file: %1").arg(path);
    const QString base = QFileInfo(path).absolutePath();
    // Relative paths in the file are relative to the file, not to the working directory.
    auto pathValue = [&](const char *key, QString &field) {
        const QString v = ini.value(QLatin1String(key)).toString();
        if (!v.isEmpty())
            field = QDir(base).absoluteFilePath(v);
    };
    // The value is read as text and converted; a non-number leaves the field unchanged.
    auto intValue = [&](const char *key, int &field) {
        bool ok = false;
        const int v = ini.value(QLatin1String(key)).toString().toInt(&ok);
        if (ok)
            field = v;
    };
    // Applied only when the key exists, so a missing key keeps the default.
    auto boolValue = [&](const char *key, bool &field) {
        if (ini.contains(QLatin1String(key)))
            field = ini.value(QLatin1String(key)).toBool();
    };

    // listen, db, latest and download_url take the text as it stands, falling back to the current
    // value.
    listen = ini.value("server/listen", listen).toString();
    intValue("server/port", port);
    pathValue("server/data", dataDir);
    dbUrl = ini.value("server/db", dbUrl).toString();
    pathValue("server/cert", certFile);
    pathValue("server/key", keyFile);

    intValue("security/pbkdf2_iterations", pbkdf2Iterations);
    boolValue("security/registration_open", registrationOpenDefault);

    intValue("quota/free_daily_seconds", freeDailySeconds);
    intValue("quota/sub_daily_seconds", subDailySeconds);
    intValue("quota/grace_seconds", graceSeconds);
    // A present key replaces the whole list. Example: "600, 300,x,-5" → [600, 300]. A value with
    // no valid entry leaves the list empty.
    if (ini.contains("quota/warning_levels")) {
        warningLevels.clear();
        const QVariant v = ini.value("quota/warning_levels");
        const QStringList parts = v.typeId() == QMetaType::QStringList ? v.toStringList() : v.toString().split(QLatin1Char(','));
        for (const QString &p : parts) {
            bool ok = false;
            const int level = p.trimmed().toInt(&ok);
            if (ok && level > 0)
                warningLevels.append(level);
        }
    }

    intValue("groups/free_limit", freeGroupLimit);
    intValue("groups/sub_limit", subGroupLimit);
    intValue("rooms/screenshare_cap", screenshareCap);
    boolValue("rooms/screenshare_enabled", screenshareEnabled);
    intValue("rooms/history_limit", historyLimit);
    intValue("rooms/max_chat_length", maxChatLength);
    intValue("avatars/max_avatar_bytes", maxAvatarBytes);
    intValue("avatars/max_gif_bytes", maxGifBytes);

    latestVersion = ini.value("version/latest", latestVersion).toString();
    downloadUrl = ini.value("version/download_url", downloadUrl).toString();
    QString changelogFile;
    pathValue("version/changelog", changelogFile);
    // The changelog is optional. When it is set but unreadable or not an array, loading fails.
    if (!changelogFile.isEmpty()) {
        QFile f(changelogFile);
        if (!f.open(QIODevice::ReadOnly))
            return QStringLiteral("cannot read changelog: %1").arg(changelogFile);
        const QJsonDocument doc = QJsonDocument::fromJson(f.readAll());
        if (!doc.isArray())
            return QStringLiteral("changelog is not a JSON array: %1").arg(changelogFile);
        changelog = doc.array();
    }
    return {};
}

QString ServerConfig::sqlitePath() const
{
    // After loadFile, dataDir is absolute when it was set in the file. The default relative "data"
    // resolves against the working directory.
    return QDir(dataDir).absoluteFilePath(QStringLiteral("quavel.sqlite"));
}
