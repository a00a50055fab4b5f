#include "ordered_json.h"

#include <QJsonArray>
#include <QJsonDocument>

namespace {
// QJsonDocument only writes arrays and objects, so a single value is written as a
// one-element array and unwrapped; this keeps Qt's own escaping and number format.
QByteArray encodeValue(const QJsonValue &value)
{
    const QByteArray wrapped = QJsonDocument(QJsonArray{value}).toJson(QJsonDocument::Compact);
    return wrapped.mid(1, wrapped.size() - 2);
}
} // namespace

QByteArray OrderedJson::toJson() const
{
    QByteArray out = "{";
    bool first = true;
    for (const auto &[key, value] : m_entries) {
        if (!first)
            out += ',';
        first = false;
        out += encodeValue(QJsonValue(key));
        out += ':';
        out += encodeValue(value);
    }
    out += '}';
    return out;
}
