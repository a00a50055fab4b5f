// The call hub and the tray's icon, tooltip and menu for each state of a call.
#include "call_hub.h"
#include "fake_room.h"
#include "tray_service.h"

#include <QApplication>
#include <QMenu>
#include <QSignalSpy>
#include <QTest>
#include <QWindow>

namespace {
// Flattens the tray's menu entries into one string each, so a whole menu can be compared in one
// QCOMPARE. An entry with an empty key becomes "---", and an inactive entry gets " (off)"
// appended. The installed-menu check below builds the same encoding from the real QActions, so the
// two lists are directly comparable.
QStringList labels()
{
    QStringList out;
    for (const auto &entry : TrayService::menuEntries())
        out << (entry.key.isEmpty() ? QStringLiteral("---") : entry.label + (entry.active ? QString() : QStringLiteral(" (off)")));
    return out;
}
} // namespace

// Works on the hub and tray singletons, so their state carries from one test function to the next.
// Each function must leave the hub without a room, and cleanup enforces that.
class TstCallHub : public QObject
{
    Q_OBJECT

private:
    // Taken once from CallHub::instance(), so every test function shares the same hub and its
    // current room.
    CallHub *hub = CallHub::instance();
    // This is the window handed to the tray, and iconClickTogglesTheWindow expects it to be
    // visible when it starts.
    QWindow window;

private slots:
    void initTestCase()
    {
        window.resize(200, 200);
        // The window is shown before the tray gets it, so the toggle test starts from a visible
        // window.
        window.show();
        TrayService::instance()->init(&window);
        TrayService::instance()->init(&window); // twice is harmless
    }

    void cleanup()
    {
        // Ends any call still registered, so the next test starts with an idle hub and tray.
        if (QObject *room = hub->room())
            hub->unregister(room);
    }

    void registrationAndReplacement()
    {
        FakeRoom first, second;
        QSignalSpy changes(hub, &CallHub::changed);
        // A default-constructed LeaveAction is enough here because nothing in this test asks to
        // leave.
        hub->registerRoom(&first, CallHub::LeaveAction(), QStringLiteral("Alpha"));
        QCOMPARE(hub->participantCount(), 1); // alone: just the user
        hub->registerRoom(&second, CallHub::LeaveAction(), QStringLiteral("Beta"));
        QCOMPARE(hub->room(), &second);

        // The replaced room no longer speaks through the hub, nor can it unregister the new one.
        const auto before = changes.size();
        // The replaced room's touch must not reach the hub, so the changed count taken just before
        // stays the same.
        first.touch();
        QCOMPARE(changes.size(), before);
        // Unregistering with a pointer that is no longer the current room is ignored.
        hub->unregister(&first);
        QCOMPARE(hub->room(), &second);
        second.touch();
        // Only the current room's touch is forwarded, which adds exactly one emission.
        QCOMPARE(changes.size(), before + 1);

        hub->unregister(&second);
        QVERIFY(!hub->inCall());
        QCOMPARE(hub->participantCount(), 0);

        // A room that goes away without unregistering ends the call in the hub.
        {
            FakeRoom shortLived;
            hub->registerRoom(&shortLived, CallHub::LeaveAction(), QStringLiteral("Gamma"));
        }
        // The room is destroyed while still registered, and the hub must notice this on its own
        // and drop the call.
        QVERIFY(!hub->inCall());
    }

    void tooltips()
    {
        // With no room, the tooltip is the bare application name.
        QCOMPARE(hub->tooltip(), QStringLiteral("Quavel"));
        FakeRoom room;
        room.peers = {QStringLiteral("sara"), QStringLiteral("ali")};
        hub->registerRoom(&room, CallHub::LeaveAction(), QStringLiteral("گروه"));
        // The count 3 is the two peers plus the user. The room title follows " — ", and the parts
        // are joined by " · ".
        QCOMPARE(hub->tooltip(), QStringLiteral("Quavel — گروه · 3 نفر"));
        room.latencyMs = 42;
        room.isMuted = true;
        room.isDeafened = true;
        // Latency, mute and deafen are appended in that order, each only once it is set.
        QCOMPARE(hub->tooltip(), QStringLiteral("Quavel — گروه · 3 نفر · 42ms · میکروفون بسته · صدا بسته"));
    }

    void trayFollowsTheCall()
    {
        TrayService *tray = TrayService::instance();
        QCOMPARE(tray->currentIcon(), QStringLiteral("tray_idle"));
        QCOMPARE(labels(), (QStringList{"باز کردن Quavel", "---", "در هیچ رومی نیستی (off)", "---", "بستن کامل برنامه"}));

        FakeRoom room;
        int left = 0;
        // The leave action is a coroutine that counts its runs into left, which is captured by
        // reference for the test's lifetime.
        hub->registerRoom(
            &room,
            [&]() -> QCoro::Task<void> {
                ++left;
                co_return;
            },
            QStringLiteral("Alpha"));
        QCOMPARE(tray->currentIcon(), QStringLiteral("tray_active"));
        // With no peers, the title line shows 1 person, and an inactive connection-status line
        // follows it.
        QCOMPARE(labels(), (QStringList{"باز کردن Quavel", "---", "Alpha  ·  1 نفر (off)", "منتظر بقیه… (off)", "---",
                                        "بستن میکروفون", "بستن صدای بقیه", "---", "خروج از روم", "---", "بستن کامل برنامه"}));

        room.state = FakeRoom::State::reconnecting;
        room.touch();
        QVERIFY(labels().contains(QStringLiteral("در حال اتصال… (off)")));
        room.state = FakeRoom::State::relayed;
        room.peers = {QStringLiteral("sara")};
        room.touch();
        // Dropping the connection line takes the in-call menu from 11 entries to 10.
        QCOMPARE(labels().size(), 10); // no connection line while relayed
        // One peer plus the user gives 2.
        QVERIFY(labels().contains(QStringLiteral("Alpha  ·  2 نفر (off)")));

        // Level and latency changes do not touch the tray.
        const int updates = tray->updateCount();
        // Twenty touches change only the level and latency, and the tray's update counter must not
        // move for them.
        for (int i = 0; i < 20; ++i) {
            room.myLevel = i / 20.0;
            room.latencyMs = 30 + i;
            room.touch();
        }
        QCOMPARE(tray->updateCount(), updates);

        // Muting from the menu: red icon, relabelled entry. Deafened alone is red too.
        tray->onMenuKey(QStringLiteral("mute"));
        // The menu key acts on the room itself, flipping the fake's isMuted flag.
        QVERIFY(room.isMuted);
        QCOMPARE(tray->currentIcon(), QStringLiteral("tray_muted"));
        QVERIFY(labels().contains(QStringLiteral("روشن کردن میکروفون")));
        // The second mute turns the microphone back on, so the next check shows that deafening
        // alone still gives the muted icon.
        tray->onMenuKey(QStringLiteral("mute"));
        tray->onMenuKey(QStringLiteral("deafen"));
        QCOMPARE(tray->currentIcon(), QStringLiteral("tray_muted"));
        QVERIFY(labels().contains(QStringLiteral("شنیدن صدای بقیه")));

        // The installed menu matches the entries.
        QStringList installed;
        // Reads the QMenu actually installed on the tray and encodes it the same way as labels().
        for (QAction *action : tray->menu()->actions())
            installed << (action->isSeparator() ? QStringLiteral("---") : action->text() + (action->isEnabled() ? QString() : QStringLiteral(" (off)")));
        QCOMPARE(installed, labels());

        tray->onMenuKey(QStringLiteral("status")); // inactive entries do nothing
        // Leave runs the action given at registration. The inactive status key ran nothing, so
        // left is exactly 1.
        tray->onMenuKey(QStringLiteral("leave"));
        QCOMPARE(left, 1);
        // The leave action here only counts, so the room is unregistered explicitly to bring the
        // tray back to idle.
        hub->unregister(&room);
        QCOMPARE(tray->currentIcon(), QStringLiteral("tray_idle"));
    }

    void iconClickTogglesTheWindow()
    {
        TrayService *tray = TrayService::instance();
        QVERIFY(window.isVisible());
        // Pressing the icon hides a visible window and shows a hidden one.
        tray->onIconPressed();
        QVERIFY(!window.isVisible());
        tray->onIconPressed();
        QVERIFY(window.isVisible());
    }
};

int main(int argc, char *argv[])
{
    // A full QApplication is built because the tray's menu is a widget.
    QApplication app(argc, argv);
    TstCallHub test;
    return QTest::qExec(&test, argc, argv);
}
#include "tst_call_hub.moc"
