#pragma once
#include <QHostAddress>
#include <QJsonArray>
#include <QList>
#include <QString>

// Everything an operator can set, from the INI file given with --config and the
// command line (the command line wins). Defaults serve on 127.0.0.1:8000.
struct ServerConfig {
    QString listen = QStringLiteral("127.0.0.1");
    int port = 8000;
    QString dataDir = QStringLiteral("data");
    QString dbUrl;  // empty: SQLite file "quavel.sqlite" under dataDir
    QString certFile;
    QString keyFile;

    int pbkdf2Iterations = 210000;
    bool registrationOpenDefault = true;

    // Initial values only: once stored, administrators change them in the console.
    int freeDailySeconds = 3600;
    int subDailySeconds = 21600;
    int graceSeconds = 30;
    QList<int> warningLevels {600, 300, 60};

    int freeGroupLimit = 2;
    int subGroupLimit = 4;
    int screenshareCap = 5;
    bool screenshareEnabled = true;
    int historyLimit = 100;
    int maxChatLength = 4000;
    int maxAvatarBytes = 512 * 1024;
    int maxGifBytes = 2 * 1024 * 1024;

    QString latestVersion = QStringLiteral("1.0.3");
    QString downloadUrl = QStringLiteral("https://quavel.app/download");
    QJsonArray changelog;  // entries {"version","date","changes":[...]}, newest first

    // Reads the INI file; returns an error text, empty on success.
    QString loadFile(const QString &path);
    QString sqlitePath() const;
};
