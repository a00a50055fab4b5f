// The start-up gate's outcomes against an in-process HTTPS service.
#include "api_service.h"
#include "app_config.h"
#include "app_theme.h"
#include "preferences.h"
#include "quavel_app.h"
#include "startup_gate.h"
#include "support/await.h"
#include "support/fake_service.h"
#include "support/prefs_files.h"
#include "support/test_tls.h"

#include <QTcpServer>
#include <QTemporaryDir>
#include <QSignalSpy>
#include <QTest>

// Exercises StartupGate against a FakeService that starts once for all tests, giving each test
// fresh Preferences from PrefsFiles and a new QuavelApp pointed at the service's localhost port.
// Each test sets the routes the service answers and stores or omits a session. It then drives the
// gate to completion through await and checks the resulting state, error text, recorded requests
// and surviving preference keys. The app is built from *m_prefs, so init drops the app before
// swapping in new preferences, and cleanup drops it after each test.
class TstStartupGate : public QObject
{
    Q_OBJECT

private:
    TestTls m_tls;
    std::unique_ptr<FakeService> m_server;
    PrefsFiles m_prefsFiles;
    std::unique_ptr<Preferences> m_prefs;
    std::unique_ptr<QuavelApp> m_app;

    void makeApp(quint16 port)
    {
        // The old app is destroyed before the new one is constructed, so two apps never exist at
        // the same time.
        m_app.reset();
        m_app = std::make_unique<QuavelApp>(*m_prefs, QUrl(QStringLiteral("https://localhost:%1").arg(port)));
    }

    // Seeds a stored session whose values the tests compare against later: the token becomes
    // "Bearer tok-9" in the request header and the username is read back as "sara".
    void storeSession(bool isAdmin = false)
    {
        m_prefs->setText(QStringLiteral("session_token"), QStringLiteral("tok-9"));
        m_prefs->setText(QStringLiteral("session_username"), QStringLiteral("sara"));
        m_prefs->setBoolean(QStringLiteral("session_is_admin"), isAdmin);
    }

    // Listens on a port the OS picks and returns its number. The probe closes when it leaves
    // scope, so this test has nothing listening there afterwards.
    static quint16 closedPort()
    {
        QTcpServer probe;
        probe.listen(QHostAddress::LocalHost);
        return probe.serverPort();
    }

private slots:
    void initTestCase()
    {
        m_server = FakeService::startTrusted(m_tls);
        // A null server aborts the whole run, with the TLS error as the message.
        QVERIFY2(m_server, qPrintable(m_tls.error()));
    }

    void init()
    {
        m_server->requests.clear();
        m_app.reset();
        // Fresh preferences per test keep a session stored by one test from reaching the next.
        m_prefs = m_prefsFiles.next();
        makeApp(m_server->port());
    }

    void cleanup() { m_app.reset(); }

    void acceptedTokenLeadsHome()
    {
        // Passing true makes the admin flag checked by isAdmin() come from preferences.
        storeSession(true);
        m_server->setRoutes({{"/api/groups/public", FakeService::json("[]")},
                             {"/api/me", FakeService::json(R"({"avatar":"data:image/jpeg;base64,AA=="})")}});
        StartupGate gate(m_app.get());
        await(gate.run());
        QCOMPARE(gate.state(), StartupGate::State::Home);
        QCOMPARE(gate.username(), QStringLiteral("sara"));
        QVERIFY(gate.isAdmin());
        // Exactly two requests: the public-groups probe first, which carries the bearer token,
        // then /api/me. The avatar returned by /api/me is written to session_avatar.
        QCOMPARE(m_server->requests.size(), 2);
        QCOMPARE(m_server->requests[0].path, QByteArray("/api/groups/public"));
        QCOMPARE(m_server->requests[0].headers.value("authorization"), QByteArray("Bearer tok-9"));
        QCOMPARE(m_prefs->text(QStringLiteral("session_avatar")).value_or(QString()), QStringLiteral("data:image/jpeg;base64,AA=="));
    }

    void failedProfileSyncStillLeadsHome()
    {
        storeSession();
        // A 500 from /api/me does not change the outcome, because the probe already succeeded.
        m_server->setRoutes({{"/api/groups/public", FakeService::json("[]")},
                             {"/api/me", FakeService::json(R"({"detail":"boom"})", 500)}});
        StartupGate gate(m_app.get());
        await(gate.run());
        QCOMPARE(gate.state(), StartupGate::State::Home);
    }

    void rejectedTokenLeadsToLogin_data()
    {
        QTest::addColumn<int>("status");
        QTest::newRow("401") << 401;
        QTest::newRow("403") << 403;
    }

    // Runs once for 401 and once for 403. Both lead to Login with no error text, and all four
    // session keys are removed.
    void rejectedTokenLeadsToLogin()
    {
        QFETCH(int, status);
        storeSession();
        // The seeded avatar shows that the avatar key is cleared along with the token.
        m_prefs->setText(QStringLiteral("session_avatar"), QStringLiteral("data:x"));
        m_server->setRoutes({{"/api/groups/public", FakeService::json(R"({"detail":"Session revoked"})", status)}});
        StartupGate gate(m_app.get());
        await(gate.run());
        QCOMPARE(gate.state(), StartupGate::State::Login);
        QVERIFY(gate.errorText().isEmpty());
        for (const char *key : {"session_token", "session_username", "session_is_admin", "session_avatar"})
            QVERIFY2(!m_prefs->contains(QLatin1String(key)), key);
    }

    void serverErrorShowsErrorViewAndKeepsSession_data()
    {
        QTest::addColumn<QByteArray>("body");
        QTest::addColumn<QString>("text");
        // A JSON "detail" becomes the error text; a body without one falls back to "Request failed
        // (<status>)".
        QTest::newRow("detail") << QByteArray(R"({"detail":"Database down"})") << "Database down";
        QTest::newRow("no detail") << QByteArray("<html>oops</html>") << "Request failed (500)";
    }

    void serverErrorShowsErrorViewAndKeepsSession()
    {
        QFETCH(QByteArray, body);
        QFETCH(QString, text);
        storeSession();
        // The content type is text/html for both rows, so the detail is found from the body alone.
        m_server->setRoutes({{"/api/groups/public", FakeService::Reply{500, body, "text/html"}}});
        StartupGate gate(m_app.get());
        await(gate.run());
        QCOMPARE(gate.state(), StartupGate::State::Error);
        QCOMPARE(gate.errorText(), text);
        // A server error keeps the stored token, unlike a 401 or 403.
        QCOMPARE(m_prefs->text(QStringLiteral("session_token")).value_or(QString()), QStringLiteral("tok-9"));
    }

    void noSession()
    {
        // Reachable: the login screen, without a token on the probe.
        m_server->setRoutes({{"/api/registration-status", FakeService::json(R"({"enabled":false})")}});
        StartupGate gate(m_app.get());
        await(gate.run());
        QCOMPARE(gate.state(), StartupGate::State::Login);
        // The last recorded request is the probe, and it carries no authorization header.
        QVERIFY(!m_server->requests.constLast().headers.contains("authorization"));

        // Unreachable: the error view, not the login screen.
        makeApp(closedPort());
        // A new gate on the app rebuilt for the closed port.
        StartupGate offline(m_app.get());
        await(offline.run());
        QCOMPARE(offline.state(), StartupGate::State::Error);
        QVERIFY(!offline.errorText().isEmpty());
    }

    // A 502 on the first run sets the error state. The second run must reread preferences and
    // routes from scratch.
    void retryRerunsEverything()
    {
        storeSession();
        m_server->setRoutes({{"/api/groups/public", FakeService::json("{}", 502)}});
        StartupGate gate(m_app.get());
        await(gate.run());
        QCOMPARE(gate.state(), StartupGate::State::Error);
        QCOMPARE(gate.errorText(), QStringLiteral("Request failed (502)"));

        // Preferences changed since the first run must be read again on retry.
        m_prefs->setInteger(QStringLiteral("theme_accent"), 0xFF1E90FF);
        m_server->setRoutes({{"/api/groups/public", FakeService::json("[]")}, {"/api/me", FakeService::json("{}")}});
        // The spy is attached only for the retry, so the expected two signals are Loading and then
        // Home.
        QSignalSpy states(&gate, &StartupGate::stateChanged);
        // The task is held without awaiting it, so the state can be checked before any reply
        // arrives.
        auto retry = gate.run();
        // The indicator shows at once: the view is replaced before any reply.
        QCOMPARE(gate.state(), StartupGate::State::Loading);
        QVERIFY(gate.errorText().isEmpty());
        await(std::move(retry));
        QCOMPARE(gate.state(), StartupGate::State::Home);
        // The accent set between the runs reaches the theme, which proves preferences were read
        // again.
        QCOMPARE(m_app->theme()->accent().rgba(), 0xFF1E90FFu);
        QCOMPARE(states.size(), 2);
    }

    void gateGoneBeforeReply()
    {
        storeSession();
        m_server->setRoutes({{"/api/groups/public", FakeService::json("[]")}, {"/api/me", FakeService::json("{}")}});
        // The gate is heap-allocated so it can be destroyed while its run is still pending.
        auto gate = std::make_unique<StartupGate>(m_app.get());
        auto task = gate->run();
        gate.reset();
        await(std::move(task)); // must neither crash nor touch the destroyed gate
        // Reaching this line is the check itself.
        QVERIFY(true);
    }
};

// Runs the tests without a GUI application object.
QTEST_GUILESS_MAIN(TstStartupGate)
#include "tst_startup_gate.moc"
