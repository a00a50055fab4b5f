/*
 * Wraps one QSettings object in INI format and turns each typed read into an optional, so callers
 * supply their own defaults with value_or. A missing key and a stored value that fails to convert
 * both give nullopt. Writes go straight to QSettings, which holds them until sync() is called or
 * it flushes them itself.
 */
#include "preferences.h"

// Both branches use INI format, so the stored file looks the same whether it sits in the
// user-scope location named by organisation and application or at the caller's path.
Preferences::Preferences(const QString &path)
    : m_settings(path.isEmpty()
                     ? std::make_unique<QSettings>(QSettings::IniFormat, QSettings::UserScope,
                                                   QStringLiteral("Quavel"), QStringLiteral("Quavel"))
                     : std::make_unique<QSettings>(path, QSettings::IniFormat))
{
}

bool Preferences::contains(const QString &key) const
{
    return m_settings->contains(key);
}

std::optional<QString> Preferences::text(const QString &key) const
{
    const QVariant v = m_settings->value(key);
    // An invalid QVariant means the key is absent; a value that QVariant cannot turn into text is
    // treated the same way.
    if (!v.isValid() || !v.canConvert<QString>())
        return std::nullopt;
    return v.toString();
}

std::optional<qint64> Preferences::integer(const QString &key) const
{
    const QVariant v = m_settings->value(key);
    if (!v.isValid())
        return std::nullopt;
    bool ok = false;
    // The ok flag turns unparsable text such as "abc" into nullopt instead of the 0 that
    // toLongLong would otherwise return.
    const qint64 n = v.toLongLong(&ok);
    return ok ? std::optional<qint64>(n) : std::nullopt;
}

std::optional<double> Preferences::real(const QString &key) const
{
    const QVariant v = m_settings->value(key);
    if (!v.isValid())
        return std::nullopt;
    bool ok = false;
    const double d = v.toDouble(&ok);
    return ok ? std::optional<double>(d) : std::nullopt;
}

std::optional<bool> Preferences::boolean(const QString &key) const
{
    const QVariant v = m_settings->value(key);
    if (!v.isValid())
        return std::nullopt;
    // A value set in this process is still a real bool; after a restart the INI file yields text,
    // which is handled below.
    if (v.typeId() == QMetaType::Bool)
        return v.toBool();
    // Case and surrounding blanks are ignored, so " TRUE " reads as true; any other text, such as
    // "yes", is absent rather than false.
    const QString s = v.toString().trimmed().toLower();
    if (s == QLatin1String("true") || s == QLatin1String("1"))
        return true;
    if (s == QLatin1String("false") || s == QLatin1String("0"))
        return false;
    return std::nullopt;
}

void Preferences::setText(const QString &key, const QString &value)
{
    m_settings->setValue(key, value);
}

void Preferences::setInteger(const QString &key, qint64 value)
{
    m_settings->setValue(key, value);
}

void Preferences::setReal(const QString &key, double value)
{
    m_settings->setValue(key, value);
}

void Preferences::setBoolean(const QString &key, bool value)
{
    m_settings->setValue(key, value);
}

void Preferences::remove(const QString &key)
{
    m_settings->remove(key);
}

void Preferences::sync()
{
    m_settings->sync();
}

QString Preferences::fileName() const
{
    return m_settings->fileName();
}
