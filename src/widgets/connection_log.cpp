/*
 * Exposes DebugLog to QML as one shared object. It relays DebugLog's linesChanged signal so that
 * the newestFirst property refreshes.
 */
#include "connection_log.h"

#include "debug_log.h"

#include <QClipboard>
#include <QGuiApplication>
#include <QJSEngine>

ConnectionLog::ConnectionLog(QObject *parent) : QObject(parent)
{
    connect(DebugLog::instance(), &DebugLog::linesChanged, this, &ConnectionLog::linesChanged);
}

ConnectionLog *ConnectionLog::create(QQmlEngine *, QJSEngine *)
{
    // A single instance serves the whole process. C++ ownership keeps the QML engine from deleting
    // it.
    static ConnectionLog *log = new ConnectionLog;
    QJSEngine::setObjectOwnership(log, QJSEngine::CppOwnership);
    return log;
}

QStringList ConnectionLog::newestFirst() const
{
    QStringList lines = DebugLog::lines();
    // Only a copy is reversed, so DebugLog's own order is untouched.
    std::reverse(lines.begin(), lines.end());
    return lines;
}

QColor ConnectionLog::colorFor(const QString &line)
{
    // The checks run in order, so a line holding both "[sig]" and "[error]" is shown blue.
    if (line.contains(QLatin1String("[sig]")))
        return QColor::fromRgba(0xFF81D4FA); // light blue
    if (line.contains(QLatin1String("typ=relay")))
        return QColor::fromRgba(0xFF69F0AE);
    if (line.contains(QLatin1String("[warn]")))
        return QColor::fromRgba(0xFFFFAB40);
    if (line.contains(QLatin1String("[error]")))
        return QColor::fromRgba(0xFFFF5252);
    return QColor(255, 255, 255, 153);
}

void ConnectionLog::copy()
{
    QGuiApplication::clipboard()->setText(DebugLog::asText());
}

void ConnectionLog::clear()
{
    DebugLog::clear();
}
