/*
 * Keeps a process-wide, capped in-memory log in which every static call works on the single lazily
 * created instance and announces each change through `linesChanged`.
 */
#include "debug_log.h"

#include <QDebug>
#include <QTime>

DebugLog *DebugLog::instance()
{
    static DebugLog *log = new DebugLog;
    return log;
}

void DebugLog::add(const QString &message, const QString &tag)
{
    const QString line = QStringLiteral("%1 [%2] %3")
                             .arg(QTime::currentTime().toString(QStringLiteral("HH:mm:ss.zzz")), tag, message);
    qDebug().noquote() << QStringLiteral("QUAVEL ") + line;
    DebugLog *log = instance();
    QStringList next = log->m_lines;
    next.append(line);
    // Trims from the front once the cap is passed, so at 401 lines the oldest single line is
    // dropped.
    if (next.size() > capacity)
        next.erase(next.begin(), next.begin() + (next.size() - capacity));
    // The trimmed copy replaces the stored list in one assignment.
    log->m_lines = next;
    emit log->linesChanged();
}

QStringList DebugLog::lines()
{
    return instance()->m_lines;
}

QString DebugLog::asText()
{
    return instance()->m_lines.join(QLatin1Char('\n'));
}

void DebugLog::clear()
{
    DebugLog *log = instance();
    log->m_lines.clear();
    emit log->linesChanged();
}
