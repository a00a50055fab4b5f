#pragma once

#include <QQmlApplicationEngine>
#include <QQuickItem>
#include <QQuickWindow>
#include <QUrl>
#include <memory>

class Preferences;
class QuavelApp;

// The real application frame (root services + Main.qml) in a test window, and ways to
// find and click its items by object name.
class QuickFrame
{
public:
    QuickFrame();
    ~QuickFrame();
    // Opens a fresh frame for the service at https://localhost:{port}; null on failure.
    QQuickWindow *open(Preferences &prefs, quint16 port);
    // The same for a service at `serviceBase` ("https://{host}:{port}").
    QQuickWindow *open(Preferences &prefs, const QUrl &serviceBase);
    QQmlApplicationEngine *engine() const { return m_engine.get(); }
    QQuickWindow *window() const { return m_window; }
    QuavelApp *app() const { return m_app.get(); }
    // A visible item with this object name anywhere in the window, popups included.
    QQuickItem *find(const QString &name) const;
    // The same below `root`.
    static QQuickItem *findIn(QQuickItem *root, const QString &name);
    // The navigation stack's depth.
    int depth() const;
    void close();

    static bool onScreen(QQuickItem *item);
    static void click(QQuickItem *item);
    // Types text into a field as a user would (focus, then key presses).
    static void type(QQuickItem *field, const QString &text);

private:
    std::unique_ptr<QuavelApp> m_app;
    std::unique_ptr<QQmlApplicationEngine> m_engine;
    QQuickWindow *m_window = nullptr;
};
