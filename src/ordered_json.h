#pragma once

#include <QByteArray>
#include <QJsonValue>
#include <QList>
#include <QString>
#include <utility>

// A JSON object that keeps its keys in insertion order. The service's request bodies
// list their keys in a fixed order, which QJsonObject (sorted by key) cannot keep.
// (Built with chained add() calls: GCC 12 rejects braced lists inside co_await expressions.)
class OrderedJson
{
public:
    OrderedJson() = default;

    OrderedJson &add(const QString &key, const QJsonValue &value)
    {
        m_entries.append({key, value});
        return *this;
    }
    bool isEmpty() const { return m_entries.isEmpty(); }
    const QList<std::pair<QString, QJsonValue>> &entries() const { return m_entries; }

    // Compact JSON text, keys in insertion order.
    QByteArray toJson() const;

private:
    QList<std::pair<QString, QJsonValue>> m_entries;
};
