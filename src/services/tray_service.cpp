/*
 * Runs one process-wide tray object that mirrors CallHub. Each hub change is reduced to a
 * signature string, and only a different signature rebuilds the icon, tooltip and menu, while a
 * timer refreshes the tooltip alone. Menu actions and icon clicks go back to the hub or the
 * window. An event filter on the window turns a close into a hide, or into quit() when no tray is
 * shown. Before init() the apply methods only record values, because the tray and menu do not yet
 * exist.
 */
#include "tray_service.h"

#include "call_hub.h"

#include <QAction>
#include <QCoreApplication>
#include <QEvent>
#include <QMenu>
#include <QSystemTrayIcon>
#include <QWindow>

namespace {
QString iconPath(const QString &name)
{
#ifdef Q_OS_WIN
    // Windows uses .ico resources and every other platform .png, under the base names that
    // iconName() returns.
    return QStringLiteral(":/assets/tray/%1.ico").arg(name);
#else
    return QStringLiteral(":/assets/tray/%1.png").arg(name);
#endif
}
} // namespace

TrayService::TrayService(QObject *parent) : QObject(parent)
{
    m_tooltipTimer.setInterval(tooltipRefreshMs);
    // The round-trip time changes too often to rebuild the tray for; the tooltip follows it here.
    connect(&m_tooltipTimer, &QTimer::timeout, this, [this] { applyTooltip(); });
}

TrayService::~TrayService() = default;

TrayService *TrayService::instance()
{
    // Created on first call and shared afterwards; the constructor and destructor are private, so
    // this is the only way to obtain one.
    static TrayService *tray = new TrayService;
    return tray;
}

bool TrayService::trayAvailable() const
{
    return QSystemTrayIcon::isSystemTrayAvailable();
}

void TrayService::init(QWindow *window)
{
    // A second call, even with another window, is ignored, and the first window stays the one
    // filtered and shown.
    if (m_initialised)
        return;
    m_initialised = true;
    m_window = window;
    if (window)
        window->installEventFilter(this);

    m_tray = std::make_unique<QSystemTrayIcon>();
    // m_menu keeps ownership of the menu; the tray icon only displays it.
    m_menu = std::make_unique<QMenu>();
    // The menu is Persian: right to left.
    m_menu->setLayoutDirection(Qt::RightToLeft);
    m_tray->setContextMenu(m_menu.get());
    connect(m_tray.get(), &QSystemTrayIcon::activated, this, [this](QSystemTrayIcon::ActivationReason reason) {
        // Only a plain click counts; other activation reasons, such as a double click, do nothing
        // here.
        if (reason == QSystemTrayIcon::Trigger)
            onIconPressed();
    });
    if (!trayAvailable())
        qInfo("QUAVEL tray: no system tray on this desktop; closing the window quits the program");

    applyIcon();
    applyTooltip();
    rebuildMenu();
    m_tray->show();
    // Recording the signature after the first build means a later hub change rebuilds only if
    // something visible differs from this state.
    m_lastSignature = signature();

    connect(CallHub::instance(), &CallHub::changed, this, &TrayService::_onCallChanged);
    m_tooltipTimer.start();
}

QString TrayService::iconName()
{
    CallHub *hub = CallHub::instance();
    if (!hub->inCall())
        return QStringLiteral("tray_idle");
    // Muted or deafened both give the muted icon during a call.
    return hub->isMuted() || hub->isDeafened() ? QStringLiteral("tray_muted") : QStringLiteral("tray_active");
}

void TrayService::applyIcon()
{
    m_currentIcon = iconName();
    if (m_tray)
        m_tray->setIcon(QIcon(iconPath(m_currentIcon)));
}

void TrayService::applyTooltip()
{
    m_currentTooltip = CallHub::instance()->tooltip();
    if (m_tray)
        m_tray->setToolTip(m_currentTooltip);
}

QList<TrayService::MenuEntry> TrayService::menuEntries()
{
    CallHub *hub = CallHub::instance();
    QList<MenuEntry> entries;
    // A default entry has an empty key, which rebuildMenu turns into a separator.
    const MenuEntry separator;
    // The third field is whether the action is enabled; the idle, status and connection lines are
    // disabled and only display text.
    entries << MenuEntry{QStringLiteral("show"), QStringLiteral("باز کردن Quavel"), true} << separator;
    if (!hub->inCall()) {
        entries << MenuEntry{QStringLiteral("idle"), QStringLiteral("در هیچ رومی نیستی"), false};
    } else {
        entries << MenuEntry{QStringLiteral("status"),
                             QStringLiteral("%1  ·  %2 نفر").arg(hub->roomName()).arg(hub->participantCount()), false};
        const QString state = hub->stateName();
        // The connection line disappears once the state is relayed. waitingForPeers gets its own
        // text, and every other state shares one connecting text.
        if (state != QLatin1String("relayed")) {
            entries << MenuEntry{QStringLiteral("conn"),
                                 state == QLatin1String("waitingForPeers") ? QStringLiteral("منتظر بقیه…")
                                                                           : QStringLiteral("در حال اتصال…"),
                                 false};
        }
        entries << separator
                << MenuEntry{QStringLiteral("mute"),
                             hub->isMuted() ? QStringLiteral("روشن کردن میکروفون") : QStringLiteral("بستن میکروفون"), true}
                << MenuEntry{QStringLiteral("deafen"),
                             hub->isDeafened() ? QStringLiteral("شنیدن صدای بقیه") : QStringLiteral("بستن صدای بقیه"), true}
                << separator << MenuEntry{QStringLiteral("leave"), QStringLiteral("خروج از روم"), true};
    }
    entries << separator << MenuEntry{QStringLiteral("quit"), QStringLiteral("بستن کامل برنامه"), true};
    return entries;
}

void TrayService::rebuildMenu()
{
    if (!m_menu)
        return;
    // clear() deletes the old actions along with their connections, so repeated rebuilds do not
    // pile up handlers.
    m_menu->clear();
    for (const MenuEntry &entry : menuEntries()) {
        if (entry.key.isEmpty()) {
            m_menu->addSeparator();
            continue;
        }
        QAction *action = m_menu->addAction(entry.label);
        action->setEnabled(entry.active);
        action->setData(entry.key);
        // The key is captured by value, so the handler does not depend on the temporary entry
        // list.
        connect(action, &QAction::triggered, this, [this, key = entry.key] { onMenuKey(key); });
    }
}

QString TrayService::signature() const
{
    CallHub *hub = CallHub::instance();
    // Holds exactly what the icon and menu show; the tooltip is left out because the timer keeps
    // it fresh.
    return QStringList{hub->inCall() ? QStringLiteral("true") : QStringLiteral("false"), hub->roomName(),
                       QString::number(hub->participantCount()),
                       hub->isMuted() ? QStringLiteral("true") : QStringLiteral("false"),
                       hub->isDeafened() ? QStringLiteral("true") : QStringLiteral("false"), hub->stateName()}
        .join(QLatin1Char('|'));
}

void TrayService::_onCallChanged()
{
    const QString now = signature();
    if (now == m_lastSignature)
        return; // nothing visible changed (the room's frequent level updates end here)
    m_lastSignature = now;
    // A call that arrives during an update only records the new signature; the loop already
    // running compares against it.
    if (m_updating)
        return;
    m_updating = true;
    // A change that arrives while an update runs is caught by comparing again afterwards,
    // so the tray never stays behind.
    QString applied;
    do {
        applied = m_lastSignature;
        applyIcon();
        applyTooltip();
        rebuildMenu();
        // Counts passes of the loop, so one burst of changes can add more than one.
        ++m_updateCount;
        m_lastSignature = signature();
    } while (m_lastSignature != applied);
    m_updating = false;
}

void TrayService::onMenuKey(const QString &key)
{
    CallHub *hub = CallHub::instance();
    // Any other key, including those of the disabled entries, does nothing.
    if (key == QLatin1String("show"))
        showWindow();
    else if (key == QLatin1String("mute"))
        hub->toggleMute();
    else if (key == QLatin1String("deafen"))
        hub->toggleDeafen();
    else if (key == QLatin1String("leave"))
        hub->leaveCall();
    else if (key == QLatin1String("quit"))
        quit();
}

void TrayService::onIconPressed()
{
    // A visible window is hidden; a hidden one is shown, and showWindow returns at once if there
    // is no window.
    if (m_window && m_window->isVisible())
        hideToTray();
    else
        showWindow();
}

void TrayService::showWindow()
{
    if (!m_window)
        return;
    m_window->show();
    m_window->raise();
    m_window->requestActivate();
}

void TrayService::hideToTray()
{
    if (m_window)
        m_window->hide();
}

bool TrayService::eventFilter(QObject *watched, QEvent *event)
{
    // Once quitting has begun, closes pass through, so the window can really close.
    if (watched == m_window && event->type() == QEvent::Close && !m_quitting) {
        // Ignoring the event and returning true keeps the window alive and stops the close from
        // reaching it.
        event->ignore();
        if (trayAvailable() && m_tray && m_tray->isVisible()) {
            hideToTray();
        } else {
            // Without a tray the user could never get a hidden window back: quit instead,
            // leaving the call first.
            quit();
        }
        return true;
    }
    return QObject::eventFilter(watched, event);
}

QCoro::Task<void> TrayService::quit()
{
    // Guards against a second quit, from the menu or a close, while the first is still awaiting
    // the hub.
    if (m_quitting)
        co_return;
    m_quitting = true;
    try {
        if (CallHub::instance()->inCall())
            co_await CallHub::instance()->leaveCall();
    } catch (...) {
        // Leaving may fail; the program still ends.
    }
    // Stops the timer, then hides and destroys the icon. The filter is removed before the window
    // is closed so that close is not turned into a hide, and the application quits last.
    m_tooltipTimer.stop();
    if (m_tray)
        m_tray->hide();
    m_tray.reset();
    if (m_window) {
        m_window->removeEventFilter(this);
        m_window->close();
    }
    QCoreApplication::quit();
}
