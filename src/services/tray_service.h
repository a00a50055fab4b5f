#pragma once

#include <QObject>
#include <QPointer>
#include <QString>
#include <QStringList>
#include <QTimer>
#include <QCoroTask>
#include <memory>

class QMenu;
class QSystemTrayIcon;
class QWindow;

// The tray icon, its tooltip and menu, kept in step with the call hub; and the window's
// close request, which hides the window so a call goes on in the background.
class TrayService : public QObject
{
    Q_OBJECT

public:
    struct MenuEntry
    {
        QString key; // empty for a separator
        QString label;
        bool active = false;
    };

    static TrayService *instance();

    // Sets up the tray for `window`; safe to call more than once.
    void init(QWindow *window);
    void rebuildMenu();
    void showWindow();
    void hideToTray();
    // Leaves the call if any, removes the tray icon and ends the program.
    QCoro::Task<void> quit();
    // A click on a menu entry, by key.
    void onMenuKey(const QString &key);
    // A left-button press on the icon.
    void onIconPressed();

    // The entries of the menu for the hub's current call, in order.
    static QList<MenuEntry> menuEntries();
    // "tray_idle", "tray_active" or "tray_muted".
    static QString iconName();
    QString currentIcon() const { return m_currentIcon; }
    QString currentTooltip() const { return m_currentTooltip; }
    // Visible updates of icon, tooltip and menu so far (tests and diagnostics).
    int updateCount() const { return m_updateCount; }
    bool trayAvailable() const;
    QSystemTrayIcon *trayIcon() const { return m_tray.get(); }
    QMenu *menu() const { return m_menu.get(); }

    static constexpr int tooltipRefreshMs = 5000;

protected:
    bool eventFilter(QObject *watched, QEvent *event) override;

private:
    explicit TrayService(QObject *parent = nullptr);
    ~TrayService() override;
    void _onCallChanged();
    QString signature() const;
    void applyIcon();
    void applyTooltip();

    bool m_initialised = false;
    bool m_quitting = false;
    bool m_updating = false;
    QString m_lastSignature;
    QString m_currentIcon;
    QString m_currentTooltip;
    int m_updateCount = 0;
    QPointer<QWindow> m_window;
    std::unique_ptr<QSystemTrayIcon> m_tray;
    std::unique_ptr<QMenu> m_menu;
    QTimer m_tooltipTimer;
};
