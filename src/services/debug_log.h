#pragma once

#include <QObject>
#include <QString>
#include <QStringList>

// The in-memory connection log of the voice engine: the last 400 lines, kept so a user can
// copy them for support from the room's "Connection log" sheet. Process-wide; every line is
// also echoed to the debug console with the prefix "QUAVEL ". Nothing is written to disk.
//
// Secrets (the TURN credential, the session token) must never be passed in a message.
class DebugLog : public QObject
{
    Q_OBJECT
    Q_PROPERTY(QStringList lines READ lines NOTIFY linesChanged)

public:
    static constexpr int capacity = 400;

    // The one notifier views watch; `lines` changes only through the static operations.
    static DebugLog *instance();

    // Appends "{HH:MM:SS.mmm} [{tag}] {message}" and echoes it to the console.
    static void add(const QString &message, const QString &tag = QStringLiteral("ice"));
    // All lines, oldest first.
    static QStringList lines();
    // The lines joined with a line feed, without a trailing one.
    static QString asText();
    static void clear();

signals:
    void linesChanged();

private:
    DebugLog() = default;
    QStringList m_lines;
};
