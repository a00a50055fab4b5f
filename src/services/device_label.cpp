/*
 * Picks this device's name from its host name and maps platform identifiers to fixed Persian
 * labels.
 */
#include "device_label.h"

#include <QSysInfo>

QString DeviceLabel::name()
{
    return nameFor(QSysInfo::machineHostName());
}

QString DeviceLabel::nameFor(const QString &hostName)
{
    // Host names that are empty or 40 characters or longer fall back to the same text that
    // `labelFor` gives for "windows".
    if (hostName.isEmpty() || hostName.size() >= 40)
        return QStringLiteral("ویندوز");
    return hostName;
}

QString DeviceLabel::labelFor(const QString &platform)
{
    if (platform == QLatin1String("android"))
        return QStringLiteral("اندروید");
    if (platform == QLatin1String("ios"))
        return QStringLiteral("iOS");
    if (platform == QLatin1String("windows"))
        return QStringLiteral("ویندوز");
    if (platform == QLatin1String("macos"))
        return QStringLiteral("مک");
    if (platform == QLatin1String("linux"))
        return QStringLiteral("لینوکس");
    if (platform == QLatin1String("web"))
        return QStringLiteral("مرورگر");
    // Any identifier not listed here, including an empty one, gets the "unknown" label.
    return QStringLiteral("نامشخص");
}
