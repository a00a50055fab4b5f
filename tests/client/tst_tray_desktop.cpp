// The tray on a real X desktop with a tray host (run through with_tray_host.sh): the
// icon is shown, a left click toggles the window, closing the window only hides it, and
// quitting leaves the call first.
#include "call_hub.h"
#include "fake_room.h"
#include "tray_service.h"

#include <QApplication>
#include <QMenu>
#include <QProcess>
#include <QSystemTrayIcon>
#include <QTest>
#include <QWindow>

// Drives TrayService on a live desktop by moving the pointer and clicking with the xdotool command
// at the icon's reported geometry. One QWindow is shown and handed to TrayService::init before any
// test runs, and the slots run in declaration order against that shared window and the shared
// CallHub. The quit test removes the tray icon and hides the window, and it is declared last.
class TstTrayDesktop : public QObject
{
    Q_OBJECT

private:
    QWindow window;

    static void xdotool(const QStringList &args)
    {
        // execute blocks until xdotool exits, so the click has been sent before the caller starts
        // polling.
        QProcess::execute(QStringLiteral("xdotool"), args);
    }

    static void clickIcon(int button)
    {
        // The pointer goes to the icon's centre; an icon at (1800,0) sized 24x24 gives (1811,11).
        // Button 1 is a left click and button 3 a right click.
        const QRect icon = TrayService::instance()->trayIcon()->geometry();
        xdotool({QStringLiteral("mousemove"), QString::number(icon.center().x()), QString::number(icon.center().y()),
                 QStringLiteral("click"), QString::number(button)});
    }

private slots:
    void initTestCase()
    {
        // Waits up to ten seconds for a tray host to appear.
        QTRY_VERIFY_WITH_TIMEOUT(QSystemTrayIcon::isSystemTrayAvailable(), 10000);
        window.resize(320, 240);
        window.show();
        QVERIFY(QTest::qWaitForWindowExposed(&window));
        TrayService::instance()->init(&window);
        // Docked: the host has placed the icon in its panel (top right).
        QTRY_VERIFY_WITH_TIMEOUT(TrayService::instance()->trayIcon()->geometry().x() > 0, 10000);
    }

    void leftClickTogglesTheWindow()
    {

        QVERIFY(window.isVisible());
        clickIcon(1);
        QTRY_VERIFY_WITH_TIMEOUT(!window.isVisible(), 5000);
        QTest::qWait(800); // two quick clicks would be a double click
        clickIcon(1);
        QTRY_VERIFY_WITH_TIMEOUT(window.isVisible(), 5000);
    }

    void rightClickShowsTheMenu()
    {
        clickIcon(3);
        QMenu *menu = TrayService::instance()->menu();
        QTRY_VERIFY_WITH_TIMEOUT(menu->isVisible(), 5000);
        QCOMPARE(menu->actions().constFirst()->text(), QStringLiteral("باز کردن Quavel"));
        // Hidden so the open menu does not interfere with later tests.
        menu->hide();
    }

    void closingHidesDuringACall()
    {
        FakeRoom room;
        // A relayed room switches the tray to the "tray_active" icon once it is registered.
        room.state = FakeRoom::State::relayed;
        // A default-constructed leave action is used, since this test never quits.
        CallHub::instance()->registerRoom(&room, CallHub::LeaveAction(), QStringLiteral("Alpha"));
        QCOMPARE(TrayService::instance()->currentIcon(), QStringLiteral("tray_active"));
        window.close();
        QTRY_VERIFY(!window.isVisible());
        QVERIFY(TrayService::instance()->trayIcon()->isVisible());
        QCOMPARE(CallHub::instance()->room(), &room); // the call goes on
        TrayService::instance()->showWindow();
        QTRY_VERIFY(window.isVisible());
        // Unregistered so the quit test starts with only its own room.
        CallHub::instance()->unregister(&room);
    }

    void quitLeavesTheCallFirst()
    {
        FakeRoom room;
        QStringList order;
        CallHub::instance()->registerRoom(
            &room,
            [&]() -> QCoro::Task<void> {
                order << QStringLiteral("left");
                CallHub::instance()->unregister(&room);
                co_return;
            },
            QStringLiteral("Alpha"));
        // Only the first entry is compared, and it must be the leave, not the quit.
        connect(qApp, &QCoreApplication::aboutToQuit, this, [&] { order << QStringLiteral("quit"); });
        TrayService::instance()->onMenuKey(QStringLiteral("quit"));
        QCOMPARE(order.value(0), QStringLiteral("left"));
        // After quitting, the tray icon is gone and the window is hidden.
        QVERIFY(!TrayService::instance()->trayIcon());
        QVERIFY(!window.isVisible());
    }
};

int main(int argc, char *argv[])
{
    // QApplication rather than a GUI-less core, because QMenu and the tray icon need widgets.
    QApplication app(argc, argv);
    TstTrayDesktop test;
    return QTest::qExec(&test, argc, argv);
}
#include "tst_tray_desktop.moc"
