#include "json_body.h"

#include <QJsonDocument>
#include <QJsonParseError>

#include <cmath>

JsonBody::JsonBody(const QByteArray &raw)
{
    QJsonParseError err {};
    const QJsonDocument doc = QJsonDocument::fromJson(raw, &err);
    if (err.error != QJsonParseError::NoError) {
        m_errors.append(QJsonObject {{"loc", QJsonArray {"body"}}, {"msg", "invalid JSON: " + err.errorString()},
                                     {"type", "value_error.jsondecode"}});
    } else if (!doc.isObject()) {
        m_errors.append(QJsonObject {{"loc", QJsonArray {"body"}}, {"msg", "body must be a JSON object"},
                                     {"type", "type_error.dict"}});
    } else {
        m_obj = doc.object();
    }
}

void JsonBody::fail(const QString &key, const QString &msg, const QString &type)
{
    // Without an object every field is missing; one entry for the body already says so.
    if (m_obj.isEmpty() && !m_errors.isEmpty() && m_errors.first().toObject().value("loc").toArray().size() == 1)
        return;
    m_errors.append(QJsonObject {{"loc", QJsonArray {"body", key}}, {"msg", msg}, {"type", type}});
}

QString JsonBody::string(const QString &key)
{
    const QJsonValue v = m_obj.value(key);
    if (v.isUndefined() || v.isNull()) {
        fail(key, QStringLiteral("field required"), QStringLiteral("value_error.missing"));
        return {};
    }
    if (!v.isString()) {
        fail(key, QStringLiteral("value is not a valid string"), QStringLiteral("type_error.str"));
        return {};
    }
    return v.toString();
}

bool JsonBody::boolean(const QString &key)
{
    const QJsonValue v = m_obj.value(key);
    if (v.isUndefined() || v.isNull()) {
        fail(key, QStringLiteral("field required"), QStringLiteral("value_error.missing"));
        return false;
    }
    if (!v.isBool()) {
        fail(key, QStringLiteral("value is not a valid boolean"), QStringLiteral("type_error.bool"));
        return false;
    }
    return v.toBool();
}

static bool isInteger(const QJsonValue &v)
{
    if (!v.isDouble())
        return false;
    const double d = v.toDouble();
    return std::isfinite(d) && std::floor(d) == d && std::fabs(d) < 9.0e15;
}

qint64 JsonBody::integer(const QString &key)
{
    const QJsonValue v = m_obj.value(key);
    if (v.isUndefined() || v.isNull()) {
        fail(key, QStringLiteral("field required"), QStringLiteral("value_error.missing"));
        return 0;
    }
    if (!isInteger(v)) {
        fail(key, QStringLiteral("value is not a valid integer"), QStringLiteral("type_error.integer"));
        return 0;
    }
    return qint64(v.toDouble());
}

std::optional<QString> JsonBody::optString(const QString &key)
{
    const QJsonValue v = m_obj.value(key);
    if (v.isUndefined() || v.isNull())
        return std::nullopt;
    if (!v.isString()) {
        fail(key, QStringLiteral("value is not a valid string"), QStringLiteral("type_error.str"));
        return std::nullopt;
    }
    return v.toString();
}

std::optional<qint64> JsonBody::optInteger(const QString &key)
{
    const QJsonValue v = m_obj.value(key);
    if (v.isUndefined() || v.isNull())
        return std::nullopt;
    if (!isInteger(v)) {
        fail(key, QStringLiteral("value is not a valid integer"), QStringLiteral("type_error.integer"));
        return std::nullopt;
    }
    return qint64(v.toDouble());
}
