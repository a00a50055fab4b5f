#pragma once
#include <QByteArray>
#include <QJsonArray>
#include <QJsonObject>
#include <QString>

#include <optional>

// Reads a request body and collects every problem with it, so a malformed request gets
// one 422 reply that lists all of them ("detail" as a list of {loc, msg, type}).
class JsonBody {
public:
    explicit JsonBody(const QByteArray &raw);

    bool has(const QString &key) const { return m_obj.contains(key) && !m_obj.value(key).isNull(); }
    // Required fields record an error when absent or of the wrong type.
    QString string(const QString &key);
    bool boolean(const QString &key);
    qint64 integer(const QString &key);
    // Optional fields: absent or null gives nullopt; a wrong type still records an error.
    std::optional<QString> optString(const QString &key);
    std::optional<qint64> optInteger(const QString &key);

    bool ok() const { return m_errors.isEmpty(); }
    const QJsonArray &errors() const { return m_errors; }

private:
    void fail(const QString &key, const QString &msg, const QString &type);
    QJsonObject m_obj;
    QJsonArray m_errors;
};
