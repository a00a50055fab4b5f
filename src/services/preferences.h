#pragma once

#include <QSettings>
#include <QString>
#include <memory>
#include <optional>

// The local key-value preferences store: a QSettings file in the user's configuration
// location, or a file named by the caller (tests, QUAVEL_PREFS).
//
// QSettings hands scalars back as text in a new process, so every typed read converts
// and checks; a value that does not convert counts as absent, like a missing key.
class Preferences
{
public:
    // An empty path means the platform's user configuration location.
    explicit Preferences(const QString &path = {});

    std::optional<QString> text(const QString &key) const;
    std::optional<qint64> integer(const QString &key) const;
    std::optional<double> real(const QString &key) const;
    std::optional<bool> boolean(const QString &key) const;
    bool contains(const QString &key) const;

    void setText(const QString &key, const QString &value);
    void setInteger(const QString &key, qint64 value);
    void setReal(const QString &key, double value);
    void setBoolean(const QString &key, bool value);
    void remove(const QString &key);

    // Writes pending changes to disk now (QSettings otherwise batches them).
    void sync();
    QString fileName() const;

private:
    std::unique_ptr<QSettings> m_settings;
};
