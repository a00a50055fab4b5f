#pragma once

#include <QGuiApplication>
#include <QClipboard>
#include <QObject>
#include <QtQml/qqmlregistration.h>

// The system clipboard for QML (which has no clipboard of its own).
class Clipboard : public QObject
{
    Q_OBJECT
    QML_ELEMENT
    QML_SINGLETON

public:
    using QObject::QObject;
    Q_INVOKABLE static void setText(const QString &text) { QGuiApplication::clipboard()->setText(text); }
    Q_INVOKABLE static QString text() { return QGuiApplication::clipboard()->text(); }
};
