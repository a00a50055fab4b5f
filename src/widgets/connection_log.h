#pragma once

#include <QColor>
#include <QObject>
#include <QStringList>
#include <QtQml/qqmlregistration.h>

class QQmlEngine;
class QJSEngine;

// The connection log for the "Connection log" sheet: DebugLog's lines newest first, their
// colours, and copying and clearing them.
class ConnectionLog : public QObject
{
    Q_OBJECT
    QML_ELEMENT
    QML_SINGLETON

    Q_PROPERTY(QStringList newestFirst READ newestFirst NOTIFY linesChanged)

public:
    static ConnectionLog *create(QQmlEngine *, QJSEngine *);

    QStringList newestFirst() const;
    // First match wins: signalling blue, relay candidates green, warnings orange, errors red.
    Q_INVOKABLE static QColor colorFor(const QString &line);
    // Puts the whole log on the clipboard.
    Q_INVOKABLE static void copy();
    Q_INVOKABLE static void clear();

signals:
    void linesChanged();

private:
    explicit ConnectionLog(QObject *parent = nullptr);
};
