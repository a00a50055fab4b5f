// The tray with a real call (run through with_tray_host.sh: its own X display and a tray
// host). The app sits in a room with a quavel-bot member through the real service and
// coturn; closing the window only hides it and the bot keeps hearing of the member; quitting
// from the tray leaves the call, so the bot sees the member go.
#include "app_config.h"
#include "call_hub.h"
#include "live_stack.h"
#include "support/live_app.h"
#include "preferences.h"
#include "quavel_app.h"
#include "room_screen.h"
#include "rtc/gst/gst_engine.h"
#include "support/quick_frame.h"
#include "tray_service.h"

#include <QApplication>
#include <QCoroQml>
#include <QJsonArray>
#include <QJsonDocument>
#include <QQmlExtensionPlugin>
#include <QQuickStyle>
#include <QSslCertificate>
#include <QSystemTrayIcon>
#include <QTemporaryDir>
#include <QTest>

Q_IMPORT_QML_PLUGIN(QuavelPlugin)

class TstTrayLive : public QObject
{
    Q_OBJECT

    std::unique_ptr<LiveStack> m_stack;
    QTemporaryDir m_dir;

    QString botTail() const
    {
        QStringList lines;
        const auto out = m_stack->botLines("bot");
        for (qsizetype i = std::max<qsizetype>(0, out.size() - 6); i < out.size(); ++i)
            lines << QString::fromUtf8(QJsonDocument(out[i]).toJson(QJsonDocument::Compact));
        return lines.join('\n') + '\n' + m_stack->botLog("bot", 1500);
    }
    // The members the bot saw in its latest status line, or null before the first one.
    std::optional<QStringList> botMembers() const
    {
        const auto out = m_stack->botLines("bot");
        for (qsizetype i = out.size() - 1; i >= 0; --i)
            if (out[i].value("event") == "status") {
                QStringList names;
                for (const auto &v : out[i].value("members").toArray())
                    names << v.toString();
                return names;
            }
        return std::nullopt;
    }

private slots:
    void initTestCase()
    {
        QQuickStyle::setStyle(QStringLiteral("Basic"));
        QCoro::Qml::registerTypes();
        QTRY_VERIFY_WITH_TIMEOUT(QSystemTrayIcon::isSystemTrayAvailable(), 10000);
        m_stack = std::make_unique<LiveStack>(QStringLiteral("127.0.0.52"));
        const QString error = m_stack->start();
        if (error.contains(QLatin1String("not installed")))
            QSKIP(qPrintable(error));
        QVERIFY2(error.isEmpty(), qPrintable(error));
        QStringList missing;
        if (!quavel::rtc::gst::gstEngineAvailable(&missing))
            QSKIP(qPrintable(missing.join(", ")));
    }

    void cleanupTestCase() { m_stack.reset(); }

    void theCallOutlivesTheWindowAndQuitLeavesIt()
    {
        const QString token = m_stack->login("tara");
        QVERIFY(!m_stack->login("bot").isEmpty());
        const int groupId =
            m_stack->rest("POST", "/api/groups", {{"name", "tray room"}, {"is_public", true}}, token).value("id").toInt();
        QVERIFY(groupId > 0);
        auto bot = m_stack->bot("bot", {"--group", QString::number(groupId), "--seconds", "120"}, "bot");
        QVERIFY2(QTest::qWaitFor([&] { return botMembers().has_value(); }, 30000), qPrintable(botTail()));

        Preferences prefs(m_dir.filePath("app.ini"));
        live_app::signIn(prefs, token, QStringLiteral("tara"));
        std::unique_ptr<quavel::rtc::Engine> engine = live_app::engine(*m_stack);
        QuickFrame frame;
        QQuickWindow *window = live_app::open(frame, prefs, *m_stack, engine.get());
        QVERIFY(window);
        TrayService::instance()->init(window);
        QTRY_VERIFY_WITH_TIMEOUT(TrayService::instance()->trayIcon()->geometry().x() > 0, 10000);

        QQuickItem *card = nullptr;
        QVERIFY(QTest::qWaitFor([&] { return (card = frame.find("groupCard")) != nullptr; }, 20000));
        QTest::qWait(500); // the list's entrance
        QuickFrame::click(card);
        QQuickItem *screen = nullptr;
        QVERIFY(QTest::qWaitFor([&] { return (screen = frame.find("groupRoomScreen")) != nullptr; }, 10000));
        auto *model = screen->property("roomModel").value<RoomScreenModel *>();
        QVERIFY(model);
        QVERIFY2(QTest::qWaitFor([&] { return model->statusText() == QStringLiteral("از طریق سرور"); }, 40000),
                 qPrintable(model->statusText() + '\n' + botTail()));
        QVERIFY(CallHub::instance()->room());
        QCOMPARE(TrayService::instance()->currentIcon(), QStringLiteral("tray_active"));

        // Closing the window hides it; the call goes on for the bot.
        window->close();
        QTRY_VERIFY(!window->isVisible());
        QVERIFY(TrayService::instance()->trayIcon()->isVisible());
        QTest::qWait(4000);
        QVERIFY2(botMembers().value_or(QStringList()).contains("tara"), qPrintable(botTail()));
        QVERIFY(CallHub::instance()->room());

        // Quitting from the tray leaves first: the bot sees the member go.
        TrayService::instance()->onMenuKey(QStringLiteral("quit"));
        QVERIFY2(QTest::qWaitFor([&] { return botMembers() && botMembers()->isEmpty(); }, 20000), qPrintable(botTail()));
        // The icon goes once the leave has finished; the bot may hear of the leave first.
        QTRY_VERIFY_WITH_TIMEOUT(!TrayService::instance()->trayIcon(), 10000);

        frame.close();
        engine.reset();
        bot->kill();
        bot->waitForFinished(5000);
    }
};

QTEST_MAIN(TstTrayLive)
#include "tst_tray_live.moc"
