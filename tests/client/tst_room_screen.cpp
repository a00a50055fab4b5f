// The room screen: its model over a real room controller (fake engine, an in-process TLS
// stand-in for the room socket, an HTTPS stand-in for the history), then the screen itself
// in the application frame. With QUAVEL_SHOT_DIR set, screenshots are saved there.
#include "api_service.h"
#include "await.h"
#include "call_hub.h"
#include "debug_log.h"
#include "peer_volume.h"
#include "preferences.h"
#include "quavel_app.h"
#include "room_screen.h"
#include "room_test_server.h"
#include "rtc/fake/fake_engine.h"
#include "sound_fx.h"
#include "support/fake_service.h"
#include "support/prefs_files.h"
#include "support/quick_frame.h"
#include "support/test_tls.h"
#include "voice_quality.h"
#include "voice_room_service.h"

#include <QApplication>
#include <QBuffer>
#include <QClipboard>
#include <QJsonArray>
#include <QQmlEngine>
#include <QQmlExtensionPlugin>
#include <QQuickStyle>
#include <QSignalSpy>
#include <QTest>
#include <QCoroQml>

// Tests the group room screen in two layers: first a RoomScreenModel driven directly over a
// QuavelApp root, then the full QML screen inside a QuickFrame after signing in and tapping the
// group card. The TstRoomScreen fixture wires it all together: an HTTPS FakeService answers the
// account, group list and history requests, a RoomTestServer plays the room socket, a FakeEngine
// supplies peer connections and statistics, and SoundFx plays into a list. Frames pushed through
// deliver() are synchronised with a probe message, so assertions after it see every earlier frame
// applied. init builds a fresh engine, room server and preferences per test, and cleanup tears
// them down in dependency order.
Q_IMPORT_QML_PLUGIN(QuavelPlugin)

using quavel::rtc::StatsReport;
using quavel::rtc::fake::FakeEngine;

namespace {
// Builds a chat frame as the room socket sends it; the fixed keys are inserted after the extras,
// so a caller cannot override type, id, author, content or the timestamp. A null QJsonValue id
// gives an unnumbered message.
QJsonObject chat(QJsonValue id, const QString &author, const QString &content, QJsonObject extra = {})
{
    extra.insert("type", "chat");
    extra.insert("id", id);
    extra.insert("username", author);
    extra.insert("content", content);
    extra.insert("created_at", 1700000000.5);
    return extra;
}

// Builds a room-info frame listing the other members; role, owner, avatars, styles and bans ride
// in through extra.
QJsonObject roomInfo(const QStringList &members, QJsonObject extra = {})
{
    extra.insert("type", "room-info");
    extra.insert("members", QJsonArray::fromStringList(members));
    return extra;
}

// The id is set to the type, so each report in one setStats call must have a distinct type.
StatsReport report(const QString &type, QVariantMap values)
{
    StatsReport r;
    r.type = type;
    r.id = type;
    r.values = std::move(values);
    return r;
}

// Encodes a 40×40 solid PNG as a base64 data URL, the form the room-info avatars map carries.
QString pngDataUrl(QColor colour)
{
    QImage image(QSize(40, 40), QImage::Format_ARGB32);
    image.fill(colour);
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    image.save(&buffer, "PNG");
    return QStringLiteral("data:image/png;base64,") + QString::fromLatin1(bytes.toBase64());
}

// Reduces messages to their contents so a list comparison checks both order and duplicates.
QStringList contents(const QList<ChatMessage> &messages)
{
    QStringList out;
    for (const auto &m : messages)
        out << m.content;
    return out;
}
} // namespace

class TstRoomScreen : public QObject
{
    Q_OBJECT

    TestTls m_tls;
    // Started once in initTestCase and kept for the whole run; its handler reads the history
    // fields below.
    std::unique_ptr<FakeService> m_service;
    PrefsFiles m_prefsFiles;
    std::unique_ptr<Preferences> m_prefs;
    // Recreated in init; env.engine and setRtcEngine hold its raw pointer, so it must outlive
    // m_app and the frame.
    std::unique_ptr<FakeEngine> m_engine;
    std::unique_ptr<RoomTestServer> m_roomServer;
    std::unique_ptr<QuavelApp> m_app;
    QuickFrame m_frame;
    // Asset names SoundFx was asked to play, in order; cleared in init.
    QStringList m_played;

    // Body, status and one-shot hook for the history endpoint; init resets all three so a test's
    // history never leaks into the next.
    QByteArray m_history = "[]";
    int m_historyStatus = 200;
    std::function<void()> m_beforeHistory;

    // The room settings used by both layers; the service host is the room server on localhost at
    // its ephemeral port.
    RoomEnvironment environment()
    {
        RoomEnvironment env;
        env.engine = m_engine.get();
        env.serviceHost = QStringLiteral("localhost");
        env.servicePort = m_roomServer->port();
        env.turnUser = QStringLiteral("quavel");
        env.turnCredential = QStringLiteral("secret");
        // Statistics are driven by the tests.
        env.statsIntervalMs = 3600 * 1000;
        env.watchdogMs = 3600 * 1000;
        return env;
    }

    // A root with the services, a fake engine and the room stand-in, without any view.
    void startApp()
    {
        // The root points at the HTTPS service on its port, and the stored session lets the room
        // sign its requests as "me".
        m_app = std::make_unique<QuavelApp>(*m_prefs, QUrl(QStringLiteral("https://localhost:%1").arg(m_service->port())));
        m_app->api()->saveSession(QStringLiteral("tok"), QStringLiteral("me"), false);
        m_app->setRtcEngine(m_engine.get());
        m_app->setRoomEnvironment(environment());
    }

    // Returns null instead of failing, so callers write QVERIFY(model) and the failure stays in
    // the test that asked.
    std::unique_ptr<RoomScreenModel> openModel()
    {
        auto model = std::make_unique<RoomScreenModel>();
        model->setProperty("groupId", 42);
        model->setProperty("groupName", QStringLiteral("Lounge"));
        model->setProperty("username", QStringLiteral("me"));
        model->open();
        // Both a room connection and the end of the history request are needed before frames can
        // be sent and counted.
        if (!QTest::qWaitFor([&] { return m_roomServer->client() && !model->historyLoading(); }, 20000))
            return nullptr;
        // A round trip, so the room's side of the socket is open for sending too.
        m_roomServer->send({{"type", "quota"}});
        // A quota frame with no remaining seconds must leave the remaining text empty; seeing that
        // proves the round trip completed.
        if (!QTest::qWaitFor([&] { return model->remainingText().isEmpty() && m_roomServer->client()->isValid(); }, 20000))
            return nullptr;
        // An empty delivery runs one probe cycle, leaving the message list empty and in step
        // before the test starts.
        deliver({}, model.get());
        return model;
    }

    // Sends frames and waits until the room has read the last one.
    void deliver(const QList<QJsonObject> &frames, RoomScreenModel *model)
    {
        for (const auto &frame : frames)
            m_roomServer->send(frame);
        // Frames are read in order: a chat line from nobody marks the point, and goes again.
        auto probed = [&] {
            const auto messages = model->room()->messages();
            return std::any_of(messages.begin(), messages.end(), [](const ChatMessage &m) { return m.id == -1; });
        };
        m_roomServer->send(chat(-1, QStringLiteral("~probe"), QStringLiteral("probe")));
        QVERIFY(QTest::qWaitFor(probed, 20000));
        // Deleting the probe by its id takes it back out, so tests counting rows or messages never
        // see it; waiting for its removal also syncs that frame.
        m_roomServer->send({{"type", "message-deleted"}, {"id", -1}});
        QVERIFY(QTest::qWaitFor([&] { return !probed(); }, 20000));
    }

    // ---- the frame

    QQuickItem *waitFor(const QString &name, int ms = 10000)
    {
        QQuickItem *item = nullptr;
        QObject *stack = m_frame.window()->findChild<QObject *>(QStringLiteral("navigation"));
        const bool shown = QTest::qWaitFor(
            [&] { return (item = m_frame.find(name)) && QuickFrame::onScreen(item) && !stack->property("busy").toBool(); }, ms);
        return shown ? item : nullptr;
    }
    // Shown at all, entering and leaving included (a leaving modal popup still takes clicks).
    bool popupOpen(const char *name)
    {
        // Several popups may share an object name, so any visible one counts.
        const auto popups = m_frame.window()->findChildren<QObject *>(QLatin1String(name));
        return std::any_of(popups.begin(), popups.end(), [](QObject *p) { return p->property("visible").toBool(); });
    }
    QObject *roomScreen() { return m_frame.find(QStringLiteral("groupRoomScreen")); }
    RoomScreenModel *screenModel()
    {
        QObject *screen = roomScreen();
        // The model is read from the screen's roomModel property, so this is null until the room
        // screen has been pushed.
        return screen ? screen->property("roomModel").value<RoomScreenModel *>() : nullptr;
    }
    // Depth-first walk in item order, so indexes such as bubbles[0] follow the order items sit in
    // the tree; an invisible item hides its whole subtree.
    QList<QQuickItem *> all(const QString &name)
    {
        QList<QQuickItem *> found;
        std::function<void(QQuickItem *)> walk = [&](QQuickItem *item) {
            if (!item->isVisible())
                return;
            if (item->objectName() == name)
                found << item;
            for (QQuickItem *child : item->childItems())
                walk(child);
        };
        QQuickItem *root = m_frame.window()->contentItem();
        // Starts one level above the content item when there is one, so items parented beside it
        // under the same root are found as well.
        walk(root->parentItem() ? root->parentItem() : root);
        return found;
    }
    // A right click, well apart from the last click (test events carry their own time
    // stamps, so quick ones in a row would read as a double click).
    void secondaryClick(QPoint at) { QTest::mouseClick(m_frame.window(), Qt::RightButton, {}, at, 500); }
    QString textOf(QQuickItem *item) { return item ? item->property("text").toString() : QString(); }
    void shot(const char *name)
    {
        // No screenshots unless QUAVEL_SHOT_DIR is set and non-empty; files are named by the
        // caller.
        const QString dir = qEnvironmentVariable("QUAVEL_SHOT_DIR");
        if (!dir.isEmpty())
            m_frame.window()->grabWindow().save(dir + QLatin1Char('/') + QLatin1String(name));
    }

    // Signs in through the stored session, lands on the home screen and enters the group.
    bool enterRoom()
    {
        // These preference keys hold the session the frame restores, so the app opens already
        // signed in on the home screen.
        m_prefs->setText(QStringLiteral("session_token"), QStringLiteral("tok"));
        m_prefs->setText(QStringLiteral("session_username"), QStringLiteral("me"));
        m_prefs->setBoolean(QStringLiteral("session_is_admin"), false);
        if (!m_frame.open(*m_prefs, m_service->port()))
            return false;
        // Set before the group card is tapped, since the room connects as soon as the screen opens
        // and must use the test engine and room server.
        m_frame.app()->setRtcEngine(m_engine.get());
        m_frame.app()->setRoomEnvironment(environment());
        QQuickItem *card = waitFor(QStringLiteral("groupCard"));
        if (!card)
            return false;
        QuickFrame::click(card);
        // Done when the screen is shown, the room socket has connected, and the screen's model has
        // finished loading history.
        return waitFor(QStringLiteral("groupRoomScreen")) && QTest::qWaitFor([&] { return m_roomServer->client() != nullptr; }, 20000)
               && QTest::qWaitFor([&] { return screenModel() && !screenModel()->historyLoading(); }, 20000);
    }

private slots:
    void initTestCase()
    {
        // Started with the test certificate; on failure the TLS helper's error message explains
        // it.
        m_service = FakeService::startTrusted(m_tls);
        QVERIFY2(m_service, qPrintable(m_tls.error()));
        m_service->setHandler([this](const FakeService::Request &r) {
            // Group 42 is the only group the list offers; its history hook runs at most once,
            // because std::exchange clears it before calling.
            if (r.path == "/api/groups/42/messages") {
                if (m_beforeHistory)
                    std::exchange(m_beforeHistory, nullptr)();
                return FakeService::json(m_history, m_historyStatus);
            }
            if (r.path == "/api/groups/public")
                return FakeService::json(R"([{"id":42,"name":"Lounge","is_public":true,"online_count":1,"owner":"sara"}])");
            if (r.path == "/api/me")
                return FakeService::json(R"({"username":"me","is_admin":false})");
            // Any other path gets an empty object, so requests the tests do not care about still
            // succeed.
            return FakeService::json("{}");
        });
        // Replaces playback with a recorder that reports success, so cue counts can be checked
        // without audio.
        SoundFx::setPlayer([this](const QString &asset) {
            m_played << asset;
            return true;
        });
        QQuickStyle::setStyle(QStringLiteral("Basic"));
        QCoro::Qml::registerTypes();
    }

    void init()
    {
        // A new Preferences object for each test, so session and volume settings start over.
        m_prefs = m_prefsFiles.next();
        m_engine = std::make_unique<FakeEngine>();
        m_roomServer = std::make_unique<RoomTestServer>(m_tls);
        m_history = "[]";
        m_historyStatus = 200;
        m_beforeHistory = nullptr;
        m_played.clear();
    }

    void cleanup()
    {
        // Torn down screen first, then the model-level root, then the room socket, then the engine
        // both of them point at.
        m_frame.close();
        m_app.reset();
        m_roomServer.reset();
        m_engine.reset();
    }

    // ---------------------------------------------------------------- the model

    void openRegistersAndClosingLeaves()
    {
        // Opening registers the room with the CallHub singleton under the group name; alone, the
        // hub counts one participant.
        startApp();
        auto model = openModel();
        QVERIFY(model);
        CallHub *hub = CallHub::instance();
        QCOMPARE(hub->room(), model->room());
        QCOMPARE(hub->roomName(), QStringLiteral("Lounge"));
        QCOMPARE(hub->participantCount(), 1);

        // Alone: only the user, a count of 1 and the waiting text.
        QCOMPARE(model->members()->rowCount(), 1);
        const QVariantMap me = model->members()->get(0);
        QCOMPARE(me["name"].toString(), QStringLiteral("me"));
        QVERIFY(me["isSelf"].toBool());
        // The user's own row carries no volume percent and no chip colour, since those describe
        // other members.
        QVERIFY(!me["percent"].isValid());
        QVERIFY(!me["chipColor"].isValid());
        QCOMPARE(model->memberCount(), 1);
        QCOMPARE(model->statusText(), QStringLiteral("تنها در روم — منتظر بقیه"));

        // QPointer shows when the room object is destroyed after leaving.
        QPointer<VoiceRoomService> room = model->room();
        const auto microphone = m_engine->microphoneStreams().value(0);
        QVERIFY(microphone);
        // Destroying the model is what closing the page does; it must send exactly one leave-call.
        model.reset(); // the page goes away
        QTRY_COMPARE(m_roomServer->receivedOfType("leave-call").size(), 1);
        QVERIFY(!hub->inCall());
        // The room finishes leaving on its own and then goes: the microphone is released.
        QTRY_VERIFY(!room);
        // The microphone stream is taken before leaving; its first audio track is ended once the
        // room has gone.
        QVERIFY(microphone->audioTracks().first()->ended());
    }

    void leaveFromTheHubAsksTheViewToClose()
    {
        // A leave from the hub does not close the model itself; it emits leaveRequested and the
        // view is expected to close.
        startApp();
        auto model = openModel();
        QVERIFY(model);
        QSignalSpy leave(model.get(), &RoomScreenModel::leaveRequested);
        // What the view does on the request: close the page, which closes the model.
        connect(model.get(), &RoomScreenModel::leaveRequested, model.get(), &RoomScreenModel::close);
        QPointer<VoiceRoomService> room = model->room();
        // The hub's leave completes only after the room object is gone and leave-call was sent
        // once.
        await(CallHub::instance()->leaveCall());
        QCOMPARE(leave.size(), 1);
        QVERIFY(!room); // the action ends once the room has left
        QCOMPARE(m_roomServer->receivedOfType("leave-call").size(), 1);
        QVERIFY(!CallHub::instance()->inCall());
    }

    void historyGoesBeforeLiveMessagesOnceEach()
    {
        // The history holds id 5 as well, and the hook sends that same message live while the
        // history request is still pending.
        startApp();
        RoomScreenModel *current = nullptr;
        m_history = R"([{"id":4,"username":"a","content":"old","created_at":1},
                        {"id":5,"username":"a","content":"live","created_at":2}])";
        // The live message arrives while the history request is still out.
        m_beforeHistory = [&] {
            QVERIFY(QTest::qWaitFor([&] { return m_roomServer->client() != nullptr; }, 20000));
            m_roomServer->send(chat(5, "a", "live"));
            // The hook blocks the reply until the live message is in the room, so the merge really
            // overlaps.
            QVERIFY(QTest::qWaitFor([&] { return current && current->room() && !current->room()->messages().isEmpty(); }, 20000));
        };
        auto model = std::make_unique<RoomScreenModel>();
        current = model.get();
        QSignalSpy scrolls(model.get(), &RoomScreenModel::scrollToBottomRequested);
        model->setProperty("groupId", 42);
        model->setProperty("username", QStringLiteral("me"));
        // historyLoading is already true before open(), so a view never shows an empty list as if
        // the history were loaded.
        QVERIFY(model->historyLoading());
        model->open();
        QTRY_VERIFY(!model->historyLoading());
        // The live message is also in the history: shown once.
        QCOMPARE(contents(model->room()->messages()), (QStringList{"old", "live"}));
        QCOMPARE(model->messages()->rowCount(), 2);
        QCOMPARE(model->messages()->get(0)["content"].toString(), QStringLiteral("old"));
        QVERIFY(!scrolls.isEmpty());
        // The first argument of the last scroll request is false: the jump after history is not
        // animated.
        QVERIFY(!scrolls.last().at(0).toBool()); // not animated
    }

    void historyFailureIsSilent_data()
    {
        // Three failure shapes: an error status, a body that is not an array, and an array whose
        // second element has the wrong shape.
        QTest::addColumn<int>("status");
        QTest::addColumn<QByteArray>("body");
        QTest::newRow("service error") << 500 << QByteArray(R"({"detail":"boom"})");
        QTest::newRow("not a list") << 200 << QByteArray(R"({"messages":[]})");
        // The first element is valid on its own, yet the test expects no messages, so one
        // malformed element discards the whole list.
        QTest::newRow("an element of another shape") << 200 << QByteArray(R"([{"id":1,"username":"a","content":"x","created_at":1},{"content":2}])");
    }
    void historyFailureIsSilent()
    {
        QFETCH(int, status);
        QFETCH(QByteArray, body);
        // Set before startApp and openModel so the first history request gets this reply.
        m_historyStatus = status;
        m_history = body;
        startApp();
        auto model = openModel();
        QVERIFY(model);
        QSignalSpy bars(model.get(), &RoomScreenModel::transientMessage);
        QVERIFY(!model->historyLoading());
        QVERIFY(model->room()->messages().isEmpty());
        // The wait lets any late transient message arrive before counting none.
        QTest::qWait(50);
        QCOMPARE(bars.size(), 0);
    }

    void noticesReplaceAndExpire()
    {
        startApp();
        // At the max tier, adding peers lowers the quality, which raises downgrade notices.
        m_app->voiceQuality()->setTier(QStringLiteral("max"));
        auto model = openModel();
        QVERIFY(model);
        // A public field; 600 ms keeps the expiry test short.
        model->noticeDurationMs = 600;
        // With one other member no notice is shown; the next join brings a notice.
        deliver({roomInfo({"a"})}, model.get());
        QVERIFY(!model->noticeShown());

        QElapsedTimer clock;
        // The clock starts when the first notice appears, to time its expiry.
        deliver({{{"type", "peer-joined"}, {"username", "b"}}}, model.get());
        clock.start();
        QVERIFY(model->noticeShown());
        QVERIFY(model->noticeIsDowngrade());
        QVERIFY(model->noticeText().contains(QStringLiteral("کیفیت روی 32 کیلوبیت")));
        // The model takes the room's notice and clears it, so the same notice is not shown twice.
        QVERIFY(!model->room()->notice()); // consumed
        QTest::qWait(300);
        // Sent 300 ms into the first notice's 600 ms life; the second replaces the text and starts
        // its own timer.
        deliver({{{"type", "peer-joined"}, {"username", "c"}}}, model.get());
        QVERIFY(model->noticeText().contains(QStringLiteral("کیفیت روی 28 کیلوبیت")));
        // The first one's expiry passes without touching the second.
        QTest::qWait(std::max<qint64>(0, 700 - clock.elapsed()));
        QVERIFY(model->noticeShown());
        QVERIFY(model->noticeText().contains(QStringLiteral("28")));
        QTRY_VERIFY(!model->noticeShown());
        // Each downgrade notice sounded the down cue, two in all.
        QCOMPARE(m_played.count(QStringLiteral("sfx/quality_down.wav")), 2);

        // An upgrade sounds the other cue; with cues off, none.
        m_app->voiceQuality()->setSfxEnabled(false);
        deliver({{{"type", "peer-left"}, {"username", "c"}}}, model.get());
        QVERIFY(model->noticeShown());
        QVERIFY(!model->noticeIsDowngrade());
        QCOMPARE(m_played.count(QStringLiteral("sfx/quality_up.wav")), 0);
    }

    void endOfCall_data()
    {
        // Each row has a frame that ends the call, the expected grace delay in ms (0 when no delay
        // is checked) and the dialog title (empty when the delay outlasts the test).
        QTest::addColumn<QJsonObject>("frame");
        QTest::addColumn<int>("delayMs");
        QTest::addColumn<QString>("title");
        QTest::newRow("kicked") << QJsonObject{{"type", "room-kicked"}} << 0 << "از روم بیرون آورده شدی";
        QTest::newRow("banned") << QJsonObject{{"type", "room-banned"}} << 0 << "از این روم مسدود شدی";
        QTest::newRow("replaced, grace unknown") << QJsonObject{{"type", "session-replaced"}} << 0 << "از دستگاه دیگهای وارد شدی";
        // Negative grace is treated as none: the dialog comes without delay.
        QTest::newRow("quota, negative grace") << QJsonObject{{"type", "quota-exhausted"}, {"grace_seconds", -3}} << 0
                                               << "سهمیهی امروز تموم شد";
        QTest::newRow("quota, grace 1") << QJsonObject{{"type", "quota-exhausted"}, {"grace_seconds", 1}} << 1000
                                        << "سهمیهی امروز تموم شد";
        // 40 s of grace is clamped to 15 s, so pendingEndDelayMs reads 15000; the test does not
        // wait for it and only checks the delay after a second report.
        QTest::newRow("quota, grace 40 clamped") << QJsonObject{{"type", "quota-exhausted"}, {"grace_seconds", 40}} << 15000
                                                 << "";
    }
    void endOfCall()
    {
        QFETCH(QJsonObject, frame);
        QFETCH(int, delayMs);
        QFETCH(QString, title);
        startApp();
        auto model = openModel();
        QVERIFY(model);
        QSignalSpy ended(model.get(), &RoomScreenModel::callEnded);
        deliver({frame}, model.get());
        // For rows with a grace, the delay is fixed when the first frame is handled, e.g. 1 s of
        // grace gives 1000 ms.
        if (delayMs > 0)
            QCOMPARE(model->pendingEndDelayMs(), delayMs);
        // Acted on once: a second report neither restarts the delay nor adds a dialog.
        deliver({{{"type", "room-kicked"}}}, model.get());
        if (title.isEmpty()) {
            QCOMPARE(model->pendingEndDelayMs(), delayMs);
            return;
        }
        QTRY_COMPARE_WITH_TIMEOUT(ended.size(), 1, 5000);
        // callEnded's first argument is a map; its title matches the row's expected text.
        QCOMPARE(ended.first().at(0).toMap().value("title").toString(), title);
        // The extra wait catches a late second emission.
        QTest::qWait(100);
        QCOMPARE(ended.size(), 1);
    }

    void closingDuringTheGraceShowsNoDialog()
    {
        startApp();
        auto model = openModel();
        QVERIFY(model);
        QSignalSpy ended(model.get(), &RoomScreenModel::callEnded);
        // One second of grace, so the dialog would come at 1000 ms unless the model is closed
        // first.
        deliver({{{"type", "quota-exhausted"}, {"grace_seconds", 1}, {"seconds_until_reset", 3600}}}, model.get());
        QCOMPARE(model->pendingEndDelayMs(), 1000);
        // Closing inside the grace cancels the pending end: after 1300 ms no callEnded was
        // emitted.
        model->close();
        QTest::qWait(1300);
        QCOMPARE(ended.size(), 0);
    }

    void oneShotTextsShowOnce()
    {
        startApp();
        auto model = openModel();
        QVERIFY(model);
        QSignalSpy bars(model.get(), &RoomScreenModel::transientMessage);
        // A denied moderation action shows one transient message for 4000 ms.
        deliver({{{"type", "mod-denied"}, {"reason", "x"}}}, model.get());
        QTRY_COMPARE(bars.size(), 1);
        QCOMPARE(bars[0], (QVariantList{QStringLiteral("دسترسی کافی نداری."), 4000}));
        // A blocked join shows for 5000 ms, and its text begins with the blocking member's name.
        deliver({{{"type", "join-blocked"}, {"count", 1}, {"names", QJsonArray{"sara"}}}}, model.get());
        QTRY_COMPARE(bars.size(), 2);
        QCOMPARE(bars[1].at(1).toInt(), 5000);
        QVERIFY(bars[1].at(0).toString().startsWith(QStringLiteral("sara ")));
        // Later notifications do not repeat them.
        deliver({{{"type", "quota"}, {"remaining_seconds", 500}}}, model.get());
        QTest::qWait(50);
        QCOMPARE(bars.size(), 2);
        // Banners and the status bar read the quota figures.
        QCOMPARE(model->remainingText(), QStringLiteral("8 دقیقه"));
        QVERIFY(!model->quotaBanner());
        // A warning with 60 seconds left, at level 60, shows the banner in its critical form with
        // 1 minute in the text.
        deliver({{{"type", "quota-warning"}, {"remaining_seconds", 60}, {"level", 60}}}, model.get());
        QVERIFY(model->quotaBanner());
        QVERIFY(model->quotaCritical());
        QCOMPARE(model->quotaText(), QStringLiteral("1 دقیقه از سهمیهی امروزت مونده"));
    }

    void sendingAndReplying()
    {
        startApp();
        auto model = openModel();
        QVERIFY(model);
        // Only white space: sendChat returns false and sends nothing.
        QVERIFY(!model->sendChat(QStringLiteral("  \n\t ")));
        // Row 0 has id 9; row 1 is unnumbered.
        deliver({roomInfo({"a"}), chat(9, "a", "question"), chat(QJsonValue(), "a", "unnumbered")}, model.get());
        QVERIFY(m_roomServer->receivedOfType("chat").isEmpty());

        model->setReplyTarget(model->messages()->get(0));
        QVERIFY(model->hasReplyTarget());
        QCOMPARE(model->replyAuthor(), QStringLiteral("a"));
        // The content is trimmed before sending, the reply target goes into reply_to, and the
        // target is cleared once the message is sent.
        QVERIFY(model->sendChat(QStringLiteral(" answer ")));
        QVERIFY(!model->hasReplyTarget());
        QTRY_COMPARE(m_roomServer->receivedOfType("chat").size(), 1);
        QCOMPARE(m_roomServer->receivedOfType("chat")[0]["content"].toString(), QStringLiteral("answer"));
        QCOMPARE(m_roomServer->receivedOfType("chat")[0]["reply_to"].toInteger(), 9);

        // A message the service did not number can be answered but sends no reply_to.
        model->setReplyTarget(model->messages()->get(1));
        QVERIFY(model->sendChat(QStringLiteral("again")));
        QTRY_COMPARE(m_roomServer->receivedOfType("chat").size(), 2);
        QVERIFY(!m_roomServer->receivedOfType("chat")[1].contains("reply_to"));
    }

    void deletingTheAnsweredMessageClearsTheReply()
    {
        startApp();
        auto model = openModel();
        QVERIFY(model);
        // Rows 0 and 1 hold ids 3 and 4, both by the user; the reply target is id 3.
        deliver({roomInfo({"a"}), chat(3, "me", "mine"), chat(4, "me", "other")}, model.get());
        model->setReplyTarget(model->messages()->get(0));
        // Deleting a different message leaves the reply target in place; deleting the answered one
        // clears it.
        model->deleteConfirmed(4);
        QVERIFY(model->hasReplyTarget());
        model->deleteConfirmed(3);
        QVERIFY(!model->hasReplyTarget());
        // A null id sends nothing, so only two delete-message frames arrive, the second for id 3.
        model->deleteConfirmed(QVariant::fromValue(nullptr));
        QTRY_COMPARE(m_roomServer->receivedOfType("delete-message").size(), 2);
        QCOMPARE(m_roomServer->receivedOfType("delete-message")[1]["message_id"].toInteger(), 3);
        // Until the service reports the deletion, the message stays.
        QCOMPARE(model->messages()->rowCount(), 2);
    }

    void deleteRights_data()
    {
        // Each row gives the user's role, the author of the message, and whether the user may
        // delete it.
        QTest::addColumn<QString>("myRole");
        QTest::addColumn<QString>("author");
        QTest::addColumn<bool>("canDelete");
        // The room: "sara" owns it, "mod" moderates it, "a" is a member.
        QTest::newRow("moderator on the owner") << "moderator" << "sara" << false;
        QTest::newRow("moderator on a moderator") << "moderator" << "mod" << false;
        QTest::newRow("moderator on a member") << "moderator" << "a" << true;
        QTest::newRow("owner on a moderator") << "owner" << "mod" << true;
        QTest::newRow("admin on the owner") << "admin" << "sara" << true;
        QTest::newRow("member on a member") << "member" << "a" << false;
        QTest::newRow("member on own") << "member" << "me" << true;
    }
    void deleteRights()
    {
        QFETCH(QString, myRole);
        QFETCH(QString, author);
        QFETCH(bool, canDelete);
        startApp();
        auto model = openModel();
        QVERIFY(model);
        // The role, owner and moderators come in room-info; the same author writes a numbered and
        // an unnumbered message.
        deliver({roomInfo({"sara", "mod", "a"}, {{"my_role", myRole}, {"owner", "sara"}, {"moderators", QJsonArray{"mod"}}}),
                 chat(1, author, "numbered"), chat(QJsonValue(), author, "unnumbered")},
                model.get());
        QCOMPARE(model->messages()->get(0)["canDelete"].toBool(), canDelete);
        // A message without an id can never be deleted, whatever the role.
        QVERIFY(!model->messages()->get(1)["canDelete"].toBool()); // no id, no delete
    }

    void deletionRemovesOneRowAndKeepsTheQuotes()
    {
        startApp();
        auto model = openModel();
        QVERIFY(model);
        // Message 2 quotes message 1; message 3 is unrelated.
        deliver({roomInfo({"a", "b"}), chat(1, "a", "first"),
                 chat(2, "b", "reply", {{"reply_to", 1}, {"reply_username", "a"}, {"reply_content", "first"}}),
                 chat(3, "a", "third")},
                model.get());
        RoomMessageModel *rows = model->messages();
        QCOMPARE(rows->rowCount(), 3);
        QCOMPARE(rows->get(1)["quoteText"].toString(), QStringLiteral("first"));
        // The spies check that a deletion removes a single row and updates only the quoting row,
        // with no reset that would rebuild the list.
        QSignalSpy removed(rows, &QAbstractItemModel::rowsRemoved);
        QSignalSpy inserted(rows, &QAbstractItemModel::rowsInserted);
        QSignalSpy reset(rows, &QAbstractItemModel::modelReset);
        QSignalSpy updated(rows, &QAbstractItemModel::dataChanged);
        m_roomServer->send({{"type", "message-deleted"}, {"id", 1}});
        QTRY_COMPARE(rows->rowCount(), 2);
        QCOMPARE(removed.size(), 1);
        // The removed row is row 0, message 1.
        QCOMPARE(removed[0].at(1).toInt(), 0);
        QCOMPARE(inserted.size(), 0);
        QCOMPARE(reset.size(), 0);
        // The reply stays, with its author and the deleted text's stand-in.
        QCOMPARE(rows->get(0)["quoteAuthor"].toString(), QStringLiteral("a"));
        QCOMPARE(rows->get(0)["quoteText"].toString(), QStringLiteral("پیام حذفشده"));
        QVERIFY(rows->get(0)["hasQuote"].toBool());
        QCOMPARE(updated.size(), 1);
        // Exactly one dataChanged, for the quoting row at its new index 0.
        QCOMPARE(updated[0].at(0).toModelIndex().row(), 0);
    }

    void membersShowVolumesLevelsAndStyles()
    {
        startApp();
        PeerVolumeSettings *volumes = m_app->peerVolumes();
        // Volumes are stored before the model opens; 0.9 shows as 90 percent, 2.5 as 250.
        volumes->setVolume(QStringLiteral("a"), 0.9);
        volumes->setVolume(QStringLiteral("b"), 2.5);
        auto model = openModel();
        QVERIFY(model);
        const QString avatar = pngDataUrl(Qt::darkCyan);
        // Member a has a valid avatar; b has a broken data URL and a decoration with an ARGB
        // colour; c has neither.
        deliver({roomInfo({"a", "b", "c"},
                          {{"avatars", QJsonObject{{"a", avatar}, {"b", "data:image/png;base64,broken!"}}},
                           {"bubble_styles", QJsonObject{{"b", QJsonObject{{"avatar_decoration", "crown"},
                                                                           {"avatar_decoration_color", "#FF00FF00"}}}}}})},
                model.get());
        RoomMemberModel *members = model->members();
        // Row 0 is the user, then the members in room-info order, four rows in all.
        QCOMPARE(members->rowCount(), 4);
        QCOMPARE(model->memberCount(), 4);
        const QVariantMap a = members->get(1), b = members->get(2), c = members->get(3);
        QCOMPARE(a["name"].toString(), QStringLiteral("a"));
        QCOMPARE(a["percent"].toInt(), 90);
        // Below 100 percent the chip is blue-grey; above, amber; c, left at its default volume,
        // gets no chip.
        QCOMPARE(a["chipColor"].value<QColor>(), QColor::fromRgba(RoomColors::blueGrey));
        QCOMPARE(a["hint"].toString(), QStringLiteral("نگهدار برای تنظیم صدا"));
        QVERIFY(a["avatarSource"].toString().startsWith(QStringLiteral("image://avatars/")));
        QCOMPARE(b["percent"].toInt(), 250);
        QCOMPARE(b["chipColor"].value<QColor>(), QColor::fromRgba(RoomColors::amber));
        // A data URL that does not decode gives no avatar source, and the tile falls back to the
        // capitalised initial.
        QCOMPARE(b["avatarSource"].toString(), QString()); // shows the initial
        QCOMPARE(b["initial"].toString(), QStringLiteral("B"));
        QCOMPARE(b["decoration"].toString(), QStringLiteral("crown"));
        // The colour string is read as ARGB, so #FF00FF00 is opaque green.
        QCOMPARE(b["decorationColor"].value<QColor>(), QColor(Qt::green));
        QVERIFY(members->anyDecorated());
        QVERIFY(!c["chipColor"].isValid());
        // Without a decoration colour the member gets defaultDecorationColor.
        QCOMPARE(c["decorationColor"].value<QColor>(), QColor::fromRgba(defaultDecorationColor));

        // A tap mutes a member for this user only; the user's own tile ignores it.
        QSignalSpy reset(members, &QAbstractItemModel::modelReset);
        // Muting is stored in the per-user volume settings; the muted row shows the muted hint and
        // loses its chip.
        model->togglePeerMute(QStringLiteral("c"));
        QVERIFY(volumes->isMuted(QStringLiteral("c")));
        const QVariantMap muted = members->get(3);
        QVERIFY(muted["mutedForMe"].toBool());
        QCOMPARE(muted["hint"].toString(), QStringLiteral("بیصدا برای تو"));
        QVERIFY(!muted["chipColor"].isValid());
        // The user's own name is ignored by the mute toggle.
        model->togglePeerMute(QStringLiteral("me"));
        QVERIFY(!volumes->isMuted(QStringLiteral("me")));

        // Levels move the rings; the rows stay (no reset), so their animations go on.
        QTRY_COMPARE(m_engine->connections().size(), 3);
        // On the first connection, inbound audio is the first peer's level and the media-source
        // level is the user's own microphone.
        m_engine->connections()[0]->setStats({report("inbound-rtp", {{"kind", "audio"}, {"audioLevel", 0.3}}),
                                              report("media-source", {{"kind", "audio"}, {"audioLevel", 0.6}})});
        // A tick is driven by hand because the timer never fires during the test.
        await(model->room()->_statsTick());
        QCOMPARE(members->get(1)["level"].toDouble(), 0.3);
        QCOMPARE(members->get(0)["level"].toDouble(), 0.6);
        // A peer without a report reads level 0.
        QCOMPARE(members->get(2)["level"].toDouble(), 0.0);
        // Levels change row data in place; no reset, so delegates and their animations stay.
        QCOMPARE(reset.size(), 0);
    }

    void followsTheEndOnlyWhenAtTheEnd()
    {
        startApp();
        auto model = openModel();
        QVERIFY(model);
        // The scroll arguments give the distance from the end: 1000 − 879 is 121 px, far enough
        // away to show the jump pill.
        QSignalSpy jump(model.get(), &RoomScreenModel::showJumpToLatestChanged);
        QSignalSpy scrolls(model.get(), &RoomScreenModel::scrollToBottomRequested);
        model->onScroll(true, 1000, 879); // 121 px from the end
        QVERIFY(model->showJumpToLatest());
        // Moving further away does not change the flag, so the change signal fires once.
        model->onScroll(true, 1000, 870);
        QCOMPARE(jump.size(), 1); // reported once per change
        m_roomServer->send(chat(1, "a", "while away"));
        QTRY_COMPARE(model->messages()->rowCount(), 1);
        // A message arriving while away asks for no scroll, and the pill stays.
        QCOMPARE(scrolls.size(), 0);
        QVERIFY(model->showJumpToLatest());
        // 120 px from the end counts as at the end, which hides the pill; so the limit lies
        // between 120 and 121 px.
        model->onScroll(true, 1000, 880);
        QVERIFY(!model->showJumpToLatest());
        m_roomServer->send(chat(2, "a", "while here"));
        QTRY_COMPARE(model->messages()->rowCount(), 2);
        // At the end a new message asks for exactly one scroll.
        QCOMPARE(scrolls.size(), 1);
    }

    // ---------------------------------------------------------------- the screen

    void screenAloneThenWithThreeOthers()
    {
        // Alone in the room the screen shows the waiting status, a count of 1 and one avatar, and
        // the hub reports a call.
        QVERIFY(enterRoom());
        QCOMPARE(textOf(waitFor("statusText")), QStringLiteral("تنها در روم — منتظر بقیه"));
        QCOMPARE(textOf(waitFor("memberCount")), QStringLiteral("1"));
        QCOMPARE(all("_ParticipantAvatar").size(), 1);
        QVERIFY(!m_frame.find("memberHint")); // the user's own tile has no hint
        QVERIFY(!m_frame.find("jumpToLatest"));
        QVERIFY(CallHub::instance()->inCall());
        QTest::qWait(300);
        shot("room-1.png");

        RoomScreenModel *model = screenModel();
        m_frame.app()->peerVolumes()->setVolume("mina", 0.9);
        // A volume of 0 reads as muted for this user, which gives that member the muted hint and
        // the mute badge.
        m_frame.app()->peerVolumes()->setVolume("reza", 0);
        deliver({roomInfo({"sara", "mina", "reza"},
                          {{"avatars", QJsonObject{{"mina", pngDataUrl(QColor("#5C6BC0"))}}},
                           {"bubble_styles",
                            QJsonObject{{"sara", QJsonObject{{"bubble_color", "#FFB39DDB"}, {"bubble_pattern", "star"},
                                                             {"avatar_decoration", "crown"}}}}}}),
                 {{"type", "quota-warning"}, {"remaining_seconds", 540}, {"level", 600}},
                 chat(1, "reza", "12345 !!"),
                 chat(2, "me", "Yes, loud and clear"),
                 chat(3, "mina", "Meeting at 5?", {{"reply_to", 2}, {"reply_username", "me"}, {"reply_content", "Yes, loud and clear"}}),
                 chat(4, "me", "آره، ساعت ۵ خوبه", {{"reply_to", 9}, {"reply_username", "reza"}}),
                 chat(5, "sara", "سلام! صدام میاد؟ this is a longer message to see how a bubble wraps its text over lines")},
                model);
        QTRY_COMPARE(all("_ParticipantAvatar").size(), 4);
        QCOMPARE(textOf(waitFor("memberCount")), QStringLiteral("4"));
        QTRY_COMPARE(all("bubble").size(), 5);
        QVERIFY(waitFor("_QuotaWarningBanner"));
        QCOMPARE(textOf(waitFor("remainingText")), QStringLiteral("9 دقیقه"));
        // Only the three other members have hints; the third, at volume 0, shows the muted hint.
        const auto hints = all("memberHint");
        QCOMPARE(hints.size(), 3);
        QCOMPARE(textOf(hints[2]), QStringLiteral("بیصدا برای تو"));
        QCOMPARE(all("muteBadge").size(), 1);
        // Only the member at 90 percent differs from the default and shows a chip; the muted one
        // shows a badge.
        QCOMPARE(all("percentChip").size(), 1);

        // Own bubbles on the right, others on the left; the deleted quote says so.
        const auto bubbles = all("bubble");
        const double middle = m_frame.window()->width() / 2.0;
        // Another member's bubble ends left of the middle; the user's own bubble starts right of
        // it.
        QVERIFY(bubbles[0]->mapToScene({bubbles[0]->width(), 0}).x() < middle);
        QVERIFY(bubbles[1]->mapToScene({0, 0}).x() > middle);
        // The long message wraps within 72 percent of the window width, with 1 px for rounding.
        QVERIFY(bubbles[4]->width() <= m_frame.window()->width() * 0.72 + 1);
        const auto quotes = all("quoteText");
        QCOMPARE(quotes.size(), 2);
        QVERIFY(textOf(quotes[1]).endsWith(QStringLiteral("پیام حذفشده")));
        // Digits and punctuation only: laid out right to left.
        QCOMPARE(all("bubbleText")[0]->property("horizontalAlignment").toInt(), int(Qt::AlignRight));
        QCOMPARE(all("bubbleText")[1]->property("horizontalAlignment").toInt(), int(Qt::AlignLeft));
        QCOMPARE(all("bubbleText")[4]->property("horizontalAlignment").toInt(), int(Qt::AlignRight));

        // A tap on a member's tile mutes them for this user.
        QuickFrame::click(all("avatarCircle")[2]);
        QTRY_VERIFY(m_frame.app()->peerVolumes()->isMuted("mina"));
        QuickFrame::click(all("avatarCircle")[2]);
        QTRY_VERIFY(!m_frame.app()->peerVolumes()->isMuted("mina"));

        // Through the relay, with sara speaking: state, latency and her ring follow.
        QTRY_COMPARE(m_engine->connections().size(), 3);
        // A succeeded pair over a relay candidate switches the status text to the relayed wording;
        // a round trip of 0.085 s shows as 85ms.
        m_engine->connections()[0]->setStats(
            {report("candidate-pair", {{"state", "succeeded"}, {"currentRoundTripTime", 0.085}}),
             report("local-candidate", {{"candidateType", "relay"}}),
             report("inbound-rtp", {{"kind", "audio"}, {"audioLevel", 0.8}})});
        await(model->room()->_statsTick());
        QCOMPARE(textOf(waitFor("statusText")), QStringLiteral("از طریق سرور"));
        QCOMPARE(textOf(waitFor("latencyText")), QStringLiteral("85ms"));
        // The first other member's ring grows with level 0.8 while the user's stays at scale 1.
        QTRY_VERIFY(all("avatarCircle")[1]->scale() > 1.09);
        QCOMPARE(all("avatarCircle")[0]->scale(), 1.0);
        QTest::qWait(400);
        shot("room-4.png");
    }

    void composingSwipingAndMessageActions()
    {
        QVERIFY(enterRoom());
        RoomScreenModel *model = screenModel();
        // Row 0 is another member's message, row 1 the user's own.
        deliver({roomInfo({"sara"}), chat(1, "sara", "first question"), chat(2, "me", "my answer")}, model);
        QTRY_COMPARE(all("bubble").size(), 2);

        // Sending from the input: white space alone sends nothing and stays.
        QQuickItem *input = waitFor("messageInput");
        // Return on white space alone sends nothing and leaves the input text as typed.
        QuickFrame::type(input, QStringLiteral("   "));
        QTest::keyClick(m_frame.window(), Qt::Key_Return);
        QCOMPARE(textOf(input), QStringLiteral("   "));
        input->setProperty("text", QString());
        QuickFrame::type(input, QStringLiteral("hello room"));
        QTest::keyClick(m_frame.window(), Qt::Key_Return);
        QTRY_COMPARE(m_roomServer->receivedOfType("chat").size(), 1);
        QCOMPARE(m_roomServer->receivedOfType("chat")[0]["content"].toString(), QStringLiteral("hello room"));
        // After a send the input is empty and keeps focus for the next line.
        QCOMPARE(textOf(input), QString());
        QVERIFY(input->hasActiveFocus());

        // A rightward drag leaves the row in place; a leftward one past 60 px answers.
        QQuickItem *row = all("messageRow").value(0);
        QVERIFY(row);
        const QPoint start = row->mapToScene({row->width() / 2, row->height() / 2}).toPoint();
        QTest::mousePress(m_frame.window(), Qt::LeftButton, {}, start);
        for (int dx = 10; dx <= 80; dx += 10)
            QTest::mouseMove(m_frame.window(), start + QPoint(dx, 0));
        // A rightward drag never moves the row: offset stays 0 and no reply target is set.
        QCOMPARE(row->property("offset").toDouble(), 0.0);
        QTest::mouseRelease(m_frame.window(), Qt::LeftButton, {}, start + QPoint(80, 0));
        QVERIFY(!model->hasReplyTarget());
        QTest::mousePress(m_frame.window(), Qt::LeftButton, {}, start);
        for (int dx = 10; dx <= 120; dx += 10)
            QTest::mouseMove(m_frame.window(), start - QPoint(dx, 0));
        // Dragged 120 px left, the offset passes the 60 px threshold, so the release sets this row
        // as the reply target.
        QVERIFY(row->property("offset").toDouble() < -60);
        QTest::mouseRelease(m_frame.window(), Qt::LeftButton, {}, start - QPoint(120, 0));
        QVERIFY(model->hasReplyTarget());
        QVERIFY(waitFor("_ReplyComposerBar"));
        // The reply bar names the author of the answered message; the offset then returns to 0.
        QCOMPARE(textOf(waitFor("replyAuthor")), QStringLiteral("پاسخ به sara"));
        QTRY_COMPARE(row->property("offset").toDouble(), 0.0); // springs back
        QuickFrame::click(waitFor("replyClose"));
        QTRY_VERIFY(!model->hasReplyTarget());

        // Another member's message, for a plain member: reply and copy, no delete.
        QQuickItem *theirs = all("bubble").value(0);
        // A right click on another member's bubble, for a plain member: copy is offered, delete is
        // not.
        secondaryClick(theirs->mapToScene({20, 10}).toPoint());
        QTRY_VERIFY(popupOpen("messageActionsPopup"));
        QVERIFY(waitFor("copyAction"));
        QVERIFY(!m_frame.find("deleteAction"));
        QuickFrame::click(waitFor("copyAction"));
        QTRY_VERIFY(!popupOpen("messageActionsPopup"));
        // Copying puts the message text on the clipboard and shows the copied message.
        QCOMPARE(QGuiApplication::clipboard()->text(), QStringLiteral("first question"));
        QCOMPARE(m_frame.window()->findChild<QObject *>("messageBar")->property("text").toString(), QStringLiteral("متن کپی شد"));

        // Own message: the delete row, then the confirmation.
        QQuickItem *mine = all("bubble").value(1);
        secondaryClick(mine->mapToScene({20, 10}).toPoint());
        QTRY_VERIFY(popupOpen("messageActionsPopup"));
        QVERIFY(waitFor("deleteAction"));
        QTest::qWait(300);
        // Beside a bubble at the right edge: 190 px wide, 12 px inside the window, under the bubble.
        QObject *popup = m_frame.window()->findChild<QObject *>("messageActionsPopup");
        QCOMPARE(popup->property("width").toDouble(), 190.0);
        QCOMPARE(popup->property("height").toDouble(), 176.0);
        QCOMPARE(popup->property("x").toDouble(), m_frame.window()->width() - 190.0 - 12);
        QCOMPARE(popup->property("y").toDouble(), mine->mapToScene({0, mine->height()}).y() + 6);
        shot("actions-popup.png");
        // Delete opens a confirmation dialog; confirming sends delete-message with the message's
        // id, 2.
        QuickFrame::click(waitFor("deleteAction"));
        QTRY_VERIFY(popupOpen("deleteMessageDialog"));
        QuickFrame::click(waitFor("deleteMessageConfirm"));
        QTRY_COMPARE(m_roomServer->receivedOfType("delete-message").size(), 1);
        QCOMPARE(m_roomServer->receivedOfType("delete-message")[0]["message_id"].toInteger(), 2);
        m_roomServer->send({{"type", "message-deleted"}, {"id", 2}});
        // The row goes only when message-deleted arrives, leaving one bubble.
        QTRY_COMPARE(all("bubble").size(), 1); // the service echoes nothing here, so only the first stays
    }

    void jumpToLatest()
    {
        QVERIFY(enterRoom());
        RoomScreenModel *model = screenModel();
        // Thirty numbered messages, enough to make the list scroll.
        QList<QJsonObject> frames{roomInfo({"sara"})};
        for (int i = 1; i <= 30; ++i)
            frames << chat(i, "sara", QStringLiteral("message %1").arg(i));
        deliver(frames, model);
        auto *list = qobject_cast<QQuickItem *>(waitFor("chatList"));
        QTRY_VERIFY(model->isAtBottom());
        QVERIFY(!m_frame.find("jumpToLatest"));
        // The list has followed the arrivals and sits at the end.
        QTest::qWait(200); // the list has followed the arrivals

        // Scrolled far up: a new message leaves the list where it is, and the pill shows.
        QMetaObject::invokeMethod(list, "positionViewAtBeginning");
        QTRY_VERIFY(model->showJumpToLatest());
        QVERIFY(waitFor("jumpToLatest"));
        const double away = list->property("contentY").toDouble();
        m_roomServer->send(chat(31, "sara", "newest"));
        QTRY_COMPARE(model->messages()->rowCount(), 31);
        QTest::qWait(100);
        // The new message does not move the list: contentY is unchanged after it arrives.
        QCOMPARE(list->property("contentY").toDouble(), away);
        // The pill scrolls to the end and is hidden once there.
        QuickFrame::click(waitFor("jumpToLatest"));
        QTRY_VERIFY(model->isAtBottom());
        QTRY_VERIFY(!m_frame.find("jumpToLatest"));

        // At the end, a new message is followed.
        m_roomServer->send(chat(32, "sara", "and another"));
        QTRY_COMPARE(model->messages()->rowCount(), 32);
        auto newest = [&]() -> QQuickItem * {
            for (QQuickItem *text : all("bubbleText"))
                if (textOf(text).endsWith(QStringLiteral("and another")))
                    return text;
            return nullptr;
        };
        // At the end, the newest bubble's bottom comes within the list's bottom edge.
        QTRY_VERIFY(newest() && newest()->mapToScene({0, newest()->height()}).y() <= list->mapToScene({0, list->height()}).y());
        QVERIFY(model->isAtBottom());
    }

    void endOfCallClosesTheRoomAndExplains()
    {
        QVERIFY(enterRoom());
        // Depth 2 is the home screen with the room screen on top of it.
        QCOMPARE(m_frame.depth(), 2);
        // No grace: the dialog opens at once and the room screen is popped, leaving depth 1.
        m_roomServer->send({{"type", "quota-exhausted"}, {"grace_seconds", 0}, {"seconds_until_reset", 7200}});
        QTRY_VERIFY(popupOpen("callEndedDialog"));
        QTRY_COMPARE(m_frame.depth(), 1);
        QVERIFY(!m_frame.find("groupRoomScreen"));
        QCOMPARE(textOf(waitFor("endTitle")), QStringLiteral("سهمیهی امروز تموم شد"));
        // 7200 seconds until reset shows as 2 hours in the dialog body.
        QCOMPARE(textOf(waitFor("endBody")), QStringLiteral("زمان رایگان امروزت تموم شد. سهمیهی بعدی تا 2 ساعت دیگه شارژ میشه."));
        // Ending the call also leaves: one leave-call frame is sent and the hub is no longer in a
        // call.
        QTRY_COMPARE(m_roomServer->receivedOfType("leave-call").size(), 1);
        QVERIFY(!CallHub::instance()->inCall());
        QTest::qWait(300);
        shot("call-ended.png");
        // Its premium button opens the premium sheet over the home screen.
        QuickFrame::click(waitFor("premiumButton"));
        QTRY_VERIFY(popupOpen("premiumSheet"));
        QTRY_VERIFY(!popupOpen("callEndedDialog"));
    }

    void trayLeaveClosesTheRoomButHidingDoesNot()
    {
        QVERIFY(enterRoom());
        // Closing to the tray hides the window: the call goes on.
        m_frame.window()->hide();
        QTest::qWait(100);
        QVERIFY(CallHub::instance()->inCall());
        QVERIFY(m_roomServer->receivedOfType("leave-call").isEmpty());
        m_frame.window()->show();
        // A sheet over the room does not keep the tray's leave from closing the room.
        QuickFrame::click(waitFor("peopleAction"));
        QTRY_VERIFY(popupOpen("placeholderSheet"));
        // The leave sends one leave-call, pops the room screen back to depth 1, and closes the
        // sheet.
        await(CallHub::instance()->leaveCall());
        QCOMPARE(m_roomServer->receivedOfType("leave-call").size(), 1);
        QTRY_COMPARE(m_frame.depth(), 1);
        QTRY_VERIFY(!popupOpen("placeholderSheet"));
        QVERIFY(!CallHub::instance()->inCall());
    }

    void topBarBadgesAndSheets()
    {
        QVERIFY(enterRoom());
        RoomScreenModel *model = screenModel();
        // The screen-share lock shows while sharing is not allowed, and there is no bans dot.
        QVERIFY(waitFor("screenShareLock")); // sharing not allowed yet
        QVERIFY(!m_frame.find("bansDot"));
        // As owner with sharing allowed and one ban, the dot appears and the lock goes.
        deliver({roomInfo({"sara"}, {{"my_role", "owner"}, {"can_screenshare", true}, {"bans", QJsonArray{"troll"}}})}, model);
        QTRY_VERIFY(waitFor("bansDot"));
        QVERIFY(!m_frame.find("screenShareLock"));
        QCOMPARE(waitFor("qualityAction")->property("tip").toString(), QStringLiteral("کیفیت صدا"));

        // The devices action opens the shared placeholder sheet with the devices title.
        QuickFrame::click(waitFor("devicesAction"));
        QTRY_VERIFY(popupOpen("placeholderSheet"));
        QCOMPARE(textOf(waitFor("placeholderTitle")), QStringLiteral("میکروفون و بلندگو"));

        // The sheet is closed through its close method, not a click, so nothing else is hit.
        QMetaObject::invokeMethod(m_frame.window()->findChild<QObject *>("placeholderSheet"), "close");
        QTRY_VERIFY(!popupOpen("placeholderSheet"));

        // The owner may delete a member's message: the dialog names its author; cancelling
        // sends nothing.
        deliver({chat(7, "sara", "a member's line")}, model);
        QTRY_VERIFY(!all("bubble").isEmpty());
        QTRY_COMPARE(all("messageRow").value(0)->opacity(), 1.0); // settled in
        secondaryClick(all("bubble")[0]->mapToScene({20, 10}).toPoint());
        QTRY_VERIFY(m_frame.window()->findChild<QObject *>("messageActionsPopup")->property("opened").toBool());
        QuickFrame::click(waitFor("deleteAction"));
        QTRY_VERIFY(popupOpen("deleteMessageDialog"));
        // The confirmation's title names the author; cancelling sends nothing.
        QCOMPARE(m_frame.window()->findChild<QObject *>("deleteMessageDialog")->property("title").toString(),
                 QStringLiteral("حذف پیام sara"));
        QuickFrame::click(waitFor("deleteMessageCancel"));
        QTRY_VERIFY(!popupOpen("deleteMessageDialog"));
        QVERIFY(m_roomServer->receivedOfType("delete-message").isEmpty());

        // The status bar: a tap opens the quality sheet, a long press the connection log,
        // which copies with a message.
        QTest::qWait(1000); // the dialog's veil fades out after the dialog reports closing
        QQuickItem *status = waitFor("_StatusBar");
        const QPoint at = status->mapToScene({status->width() / 2, status->height() / 2}).toPoint();
        // The 500 ms delay keeps this click apart from the last, so it is a single tap; the tap
        // opens the quality sheet.
        QTest::mouseClick(m_frame.window(), Qt::LeftButton, {}, at, 500); // no double click with the last one
        QTRY_VERIFY(popupOpen("placeholderSheet"));
        QCOMPARE(textOf(waitFor("placeholderTitle")), QStringLiteral("کیفیت صدا"));
        QMetaObject::invokeMethod(m_frame.window()->findChild<QObject *>("placeholderSheet"), "close");
        QTRY_VERIFY(!popupOpen("placeholderSheet"));
        // A log entry with level error, written before the long press opens the log.
        DebugLog::add(QStringLiteral("relay unreachable"), QStringLiteral("error"));
        QTest::mousePress(m_frame.window(), Qt::LeftButton, {}, at);
        QTest::qWait(1100);
        // The release's time stamp says how long it was held (test events carry their own).
        QTest::mouseRelease(m_frame.window(), Qt::LeftButton, {}, at, 1100);
        QTRY_VERIFY(popupOpen("connectionLogSheet"));
        QVERIFY(!popupOpen("placeholderSheet"));
        QTest::qWait(400);
        shot("connection-log.png");
        // Copying the log puts its lines on the clipboard, the level in square brackets before
        // each text, and shows the copied message.
        QuickFrame::click(waitFor("copyLogButton"));
        QVERIFY(QGuiApplication::clipboard()->text().contains(QStringLiteral("[error] relay unreachable")));
        QCOMPARE(m_frame.window()->findChild<QObject *>("messageBar")->property("text").toString(), QStringLiteral("لاگ کپی شد"));
    }
};

// Runs all slots in declaration order, with initTestCase once and init and cleanup around each
// test.
QTEST_MAIN(TstRoomScreen)
#include "tst_room_screen.moc"
