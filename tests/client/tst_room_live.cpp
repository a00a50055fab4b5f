// The application in a real room: the reference service, coturn and a quavel-bot member
// on a loopback address of their own, the app's frame in this process on the GStreamer
// engine. The user enters the group from the home screen, sees the bot and its speaking
// ring move, chats both ways, deletes a message for both, and leaves by closing the page.
#include "app_config.h"
#include "live_stack.h"
#include "support/live_app.h"
#include "preferences.h"
#include "quavel_app.h"
#include "room_screen.h"
#include "rtc/gst/gst_engine.h"
#include "support/quick_frame.h"

#include <QApplication>
#include <QJsonArray>
#include <QJsonDocument>
#include <QQmlExtensionPlugin>
#include <QQuickStyle>
#include <QQuickWindow>
#include <QSslCertificate>
#include <QTemporaryDir>
#include <QTest>
#include <QCoroQml>

// Links the statically built QML plugin so the app's QML types can be found when the frame loads.
Q_IMPORT_QML_PLUGIN(QuavelPlugin)

class TstRoomLive : public QObject
{
    Q_OBJECT

    std::unique_ptr<LiveStack> m_stack;
    // Holds the app's settings file for the live test; it is deleted together with the test
    // object.
    QTemporaryDir m_dir;

    // The end of the bot's story, for failure messages.
    QString botTail()
    {
        // Collects the bot's last eight JSON output lines plus its log, so a failed wait shows
        // what the bot was doing.
        QStringList lines;
        const auto out = m_stack->botLines("bot");
        // Starting at max(0, size - 8) prints every line when the bot has printed fewer than
        // eight.
        for (qsizetype i = std::max<qsizetype>(0, out.size() - 8); i < out.size(); ++i)
            lines << QString::fromUtf8(QJsonDocument(out[i]).toJson(QJsonDocument::Compact));
        return lines.join('\n') + '\n' + m_stack->botLog("bot", 2000);
    }
    bool botSaw(const std::function<bool(const QJsonObject &)> &match)
    {
        // Reads the bot's output again on each call, so a poll inside qWaitFor sees lines printed
        // since the previous poll.
        const auto out = m_stack->botLines("bot");
        return std::any_of(out.begin(), out.end(), match);
    }

private slots:
    void initTestCase()
    {
        // The Basic style is set before any QML is loaded.
        QQuickStyle::setStyle(QStringLiteral("Basic"));
        QCoro::Qml::registerTypes();
        // The whole stack runs on the loopback address 127.0.0.51.
        m_stack = std::make_unique<LiveStack>(QStringLiteral("127.0.0.51"));
        const QString error = m_stack->start();
        // Missing programs skip the test instead of failing it; any other start error fails it.
        if (error.contains(QLatin1String("not installed")))
            QSKIP(qPrintable(error));
        QVERIFY2(error.isEmpty(), qPrintable(error));
        QStringList missing;
        // The GStreamer engine check reports which parts are missing, and that list becomes the
        // skip message.
        if (!quavel::rtc::gst::gstEngineAvailable(&missing))
            QSKIP(qPrintable(missing.join(", ")));
    }

    void cleanupTestCase() { m_stack.reset(); }

    void aCallFromTheRoomScreen()
    {
        // Both accounts must log in before the group exists; the first token is used to create the
        // group and to sign the app in.
        const QString token = m_stack->login("ana");
        QVERIFY(!token.isEmpty());
        QVERIFY(!m_stack->login("bot").isEmpty());
        // The group is created over REST as public; an id above 0 confirms that it was created.
        const QJsonObject group = m_stack->rest("POST", "/api/groups", {{"name", "live room"}, {"is_public", true}}, token);
        const int groupId = group.value("id").toInt();
        QVERIFY(groupId > 0);
        // Later checks depend on these arguments: the tone must raise the bot's level in the app,
        // and its chat line must appear in the room.
        auto bot = m_stack->bot("bot", {"--group", QString::number(groupId), "--tone", "440", "--seconds", "120",
                                        "--chat", "hi from the bot", "--after", "6"},
                                "bot");
        // The bot's first status event is taken as a sign that it is running in the room.
        QVERIFY2(QTest::qWaitFor([&] { return botSaw([](const QJsonObject &o) { return o.value("event") == "status"; }); }, 30000),
                 qPrintable(botTail()));

        // The app, signed in as ana, on the real engine: a silent microphone, no speakers.
        Preferences prefs(m_dir.filePath("app.ini"));
        // The token is put into the preferences before the frame opens, so the app starts already
        // signed in.
        live_app::signIn(prefs, token, QStringLiteral("ana"));
        std::unique_ptr<quavel::rtc::Engine> engine = live_app::engine(*m_stack);
        QuickFrame frame;
        QQuickWindow *window = live_app::open(frame, prefs, *m_stack, engine.get());
        QVERIFY(window);
        auto find = [&](const char *name) { return frame.find(QLatin1String(name)); };

        QQuickItem *card = nullptr;
        // The lambda stores the card it finds, so the click below uses the same item.
        QVERIFY(QTest::qWaitFor([&] { return (card = find("groupCard")) != nullptr; }, 20000));
        // Waits for the list's entrance animation to finish before clicking.
        QTest::qWait(500); // the list's entrance
        QuickFrame::click(card);
        QQuickItem *screen = nullptr;
        QVERIFY(QTest::qWaitFor([&] { return (screen = find("groupRoomScreen")) != nullptr; }, 10000));
        auto *model = screen->property("roomModel").value<RoomScreenModel *>();
        QVERIFY(model);

        // The bot is a member, the call goes through the relay, and its ring follows its tone.
        QVERIFY2(QTest::qWaitFor([&] { return model->members()->rowCount() == 2; }, 30000), qPrintable(botTail()));
        QCOMPARE(model->members()->get(1)["name"].toString(), QStringLiteral("bot"));
        // This is the same text RoomRules gives the relayed state, so the call has to go through
        // the relay server.
        QVERIFY2(QTest::qWaitFor([&] { return model->statusText() == QStringLiteral("از طریق سرور"); }, 40000),
                 qPrintable(model->statusText() + '\n' + botTail()));
        // loudest keeps the highest level seen across polls, so one short peak above 0.02 is
        // enough even if the level drops again.
        double loudest = 0;
        QVERIFY2(QTest::qWaitFor([&] {
                     loudest = std::max(loudest, model->members()->get(1)["level"].toDouble());
                     return loudest > 0.02;
                 }, 30000),
                 qPrintable(botTail()));
        QQuickItem *ring = nullptr;
        // The whole item tree is walked again on each poll, because avatar items can appear after
        // the screen does; the second avatarCircle in walk order is taken as the bot's.
        QVERIFY(QTest::qWaitFor([&] {
            QList<QQuickItem *> circles;
            std::function<void(QQuickItem *)> walk = [&](QQuickItem *item) {
                if (item->objectName() == QLatin1String("avatarCircle"))
                    circles << item;
                for (QQuickItem *child : item->childItems())
                    walk(child);
            };
            walk(screen);
            // value(1) gives nullptr when fewer than two circles exist yet, which keeps the poll
            // going.
            ring = circles.value(1);
            return ring && ring->scale() > 1.0;
        }, 10000));

        // Chat both ways.
        QVERIFY2(QTest::qWaitFor([&] {
                     const auto rows = model->messages();
                     for (int i = 0; i < rows->rowCount(); ++i)
                         if (rows->get(i)["content"] == "hi from the bot")
                             return true;
                     return false;
                 }, 30000),
                 qPrintable(botTail()));
        // Types into the message input; pressing Return then sends the message.
        QuickFrame::type(find("messageInput"), QStringLiteral("سلام bot"));
        QTest::keyClick(window, Qt::Key_Return);
        QVERIFY2(QTest::qWaitFor([&] { return botSaw([](const QJsonObject &o) { return o.value("event") == "chat" && o.value("content") == "سلام bot"; }); }, 20000),
                 qPrintable(botTail()));

        // A screenshot is saved only when QUAVEL_SHOT_DIR is set, after a 400 ms pause.
        if (const QString dir = qEnvironmentVariable("QUAVEL_SHOT_DIR"); !dir.isEmpty()) {
            QTest::qWait(400);
            window->grabWindow().save(dir + "/room-live.png");
        }

        // Deleting our message removes it for both.
        QVariant id;
        // The poll accepts only a valid, non-null messageId, so a matching row whose id is still
        // null keeps it waiting.
        QVERIFY(QTest::qWaitFor([&] {
            const auto rows = model->messages();
            for (int i = 0; i < rows->rowCount(); ++i)
                if (rows->get(i)["content"] == "سلام bot")
                    id = rows->get(i)["messageId"];
            return id.isValid() && !id.isNull();
        }, 10000));
        // Deletes for everyone; the bot then has to report a deleted event for the same content.
        model->deleteConfirmed(id);
        QVERIFY2(QTest::qWaitFor([&] { return botSaw([](const QJsonObject &o) { return o.value("event") == "deleted" && o.value("content") == "سلام bot"; }); }, 20000),
                 qPrintable(botTail()));
        // Only the bot's message is left, so the list shrinks to one row.
        QVERIFY(QTest::qWaitFor([&] { return model->messages()->rowCount() == 1; }, 10000));

        // Closing the page leaves the room: the bot sees the member go.
        QuickFrame::click(find("backButton"));
        QVERIFY(QTest::qWaitFor([&] { return find("groupRoomScreen") == nullptr; }, 10000));
        // The bot's latest status line must list no members, meaning the app has left the call.
        QVERIFY2(QTest::qWaitFor([&] {
                     const auto out = m_stack->botLines("bot");
                     return !out.isEmpty() && out.last().value("event") == "status"
                            && out.last().value("members").toArray().isEmpty();
                 }, 20000),
                 qPrintable(botTail()));

        // Closes the frame, then releases the engine, then stops the bot and waits up to 5 s for
        // it to exit.
        frame.close();
        engine.reset();
        bot->kill();
        bot->waitForFinished(5000);
    }
};

QTEST_MAIN(TstRoomLive)
#include "tst_room_live.moc"
