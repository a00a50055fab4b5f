/*
 * Turns seconds into Persian hours and minutes; negatives and zero give the zero text.
 */
#include "format_duration.h"

QString formatDuration(qint64 seconds)
{
    if (seconds < 1)
        return QStringLiteral("۰ دقیقه");
    const qint64 hours = seconds / 3600;
    const qint64 minutes = (seconds % 3600) / 60;
    if (hours > 0 && minutes > 0)
        return QStringLiteral("%1 ساعت و %2 دقیقه").arg(hours).arg(minutes);
    if (hours > 0)
        return QStringLiteral("%1 ساعت").arg(hours);
    // Only under a minute are seconds shown: 45 gives seconds, but 125 gives "2 دقیقه".
    if (minutes == 0)
        return QStringLiteral("%1 ثانیه").arg(seconds);
    return QStringLiteral("%1 دقیقه").arg(minutes);
}
