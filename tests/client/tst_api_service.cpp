// REST transport, request bodies and the session store, against an in-process HTTPS
// service that the client trusts through a test CA.
#include "api_service.h"
#include "app_config.h"
#include "device_label.h"
#include "errors.h"
#include "preferences.h"
#include "support/await.h"
#include "support/fake_service.h"
#include "support/prefs_files.h"
#include "support/test_tls.h"

#include <QCoroTask>
#include <QJsonDocument>
#include <QTcpServer>
#include <QTemporaryDir>
#include <QTest>

namespace {
// The kinds of outcome that outcome sorts a finished task into; None means it completed without
// throwing.
enum class Failure { None, Api, Unauthorized, Decode, Network };

// Runs a task to its end and reports which kind of failure it ended with, and its text.
template<typename T>
std::pair<Failure, QString> outcome(QCoro::Task<T> task)
{
    try {
        await(std::move(task));
        return {Failure::None, {}};
    } catch (const UnauthorizedException &e) {
        return {Failure::Unauthorized, e.text()};
    } catch (const ApiException &e) {
        return {Failure::Api, e.text()};
    } catch (const DecodeError &e) {
        return {Failure::Decode, e.text()};
    } catch (const NetworkError &e) {
        return {Failure::Network, e.text()};
    }
}
} // namespace

// Registers Failure with the meta-type system so it can be a QTest data column and be read back
// with QFETCH.
Q_DECLARE_METATYPE(Failure)

class TstApiService : public QObject
{
    Q_OBJECT

private:
    // Constructed before the server, which startTrusted builds from its certificate; one CA and
    // one server serve every test in the class.
    TestTls m_tls;
    std::unique_ptr<FakeService> m_server;
    PrefsFiles m_prefsFiles;
    // m_prefs and m_api are rebuilt in init for each test, so session state never carries over;
    // only the server and its handler are shared.
    std::unique_ptr<Preferences> m_prefs;
    std::unique_ptr<ApiService> m_api;

    QUrl base(quint16 port) const { return QUrl(QStringLiteral("https://localhost:%1").arg(port)); }
    // Body of the most recent request the fake service recorded; the request log must not be
    // empty.
    QByteArray lastBody() const { return m_server->requests.constLast().body; }

private slots:
    void initTestCase()
    {
        // If no server comes back, the failure message shows whatever error the certificate
        // generation recorded.
        m_server = FakeService::startTrusted(m_tls);
        QVERIFY2(m_server, qPrintable(m_tls.error()));
        QVERIFY(m_server->port() != 0);
    }

    void init()
    {
        // Clearing the shared request log keeps lastBody and constLast pointing at this test's own
        // requests.
        m_server->requests.clear();
        m_prefs = m_prefsFiles.next();
        m_api = std::make_unique<ApiService>(*m_prefs, base(m_server->port()));
    }

    // Each row is the status, content type and body the service answers with, and the failure kind
    // and text getMe must raise. A string detail becomes the text as it is, a list or number
    // detail is written back as compact JSON, and a null detail, a non-JSON body or a JSON body
    // that is not an object falls back to "Request failed (status)". Both 401 and 403 map to
    // Unauthorized, with or without a detail.
    void errorReplies_data()
    {
        QTest::addColumn<int>("status");
        QTest::addColumn<QByteArray>("contentType");
        QTest::addColumn<QByteArray>("body");
        QTest::addColumn<Failure>("failure");
        QTest::addColumn<QString>("text");

        QTest::newRow("detail text") << 400 << QByteArray("application/json") << QByteArray(R"({"detail":"Name taken"})")
                                     << Failure::Api << "Name taken";
        QTest::newRow("persian detail") << 409 << QByteArray("application/json")
                                        << QStringLiteral(R"({"detail":"نام تکراری است"})").toUtf8() << Failure::Api
                                        << QStringLiteral("نام تکراری است");
        QTest::newRow("list detail") << 422 << QByteArray("application/json")
                                     << QByteArray(R"({"detail":[{"loc":["body","name"],"msg":"field required"}]})")
                                     << Failure::Api << R"([{"loc":["body","name"],"msg":"field required"}])";
        QTest::newRow("number detail") << 400 << QByteArray("application/json") << QByteArray(R"({"detail":42})")
                                       << Failure::Api << "42";
        QTest::newRow("null detail") << 500 << QByteArray("application/json") << QByteArray(R"({"detail":null})")
                                     << Failure::Api << "Request failed (500)";
        QTest::newRow("html 502") << 502 << QByteArray("text/html") << QByteArray("<html><body>Bad gateway</body></html>")
                                  << Failure::Api << "Request failed (502)";
        QTest::newRow("list body") << 404 << QByteArray("application/json") << QByteArray(R"(["detail"])")
                                   << Failure::Api << "Request failed (404)";
        QTest::newRow("401 empty") << 401 << QByteArray() << QByteArray() << Failure::Unauthorized
                                   << "Request failed (401)";
        QTest::newRow("403 detail") << 403 << QByteArray("application/json") << QByteArray(R"({"detail":"Revoked"})")
                                    << Failure::Unauthorized << "Revoked";
    }

    void errorReplies()
    {
        QFETCH(int, status);
        QFETCH(QByteArray, contentType);
        QFETCH(QByteArray, body);
        QFETCH(Failure, failure);
        QFETCH(QString, text);
        // The handler answers every request with this row's status, body and content type,
        // whatever the path, so getMe serves only as a probe.
        m_server->setHandler([&](const FakeService::Request &) { return FakeService::Reply{status, body, contentType}; });
        const auto [kind, message] = outcome(m_api->getMe());
        QCOMPARE(kind, failure);
        QCOMPARE(message, text);
    }

    void unauthorizedIsAnApiException()
    {
        // 403 is raised as UnauthorizedException, so catching it as ApiException proves the one
        // type derives from the other.
        m_server->setHandler([](const FakeService::Request &) { return FakeService::json(R"({"detail":"x"})", 403); });
        bool caughtAsApi = false;
        try {
            await(m_api->getMe());
        } catch (const ApiException &) {
            caughtAsApi = true;
        }
        QVERIFY(caughtAsApi);
    }

    // An explicit charset parameter wins, quoted or not: in the iso-8859-1 row the single byte
    // 0xE9 reads as é. For text/plain the two UTF-8 bytes of é are read as two Latin-1 characters,
    // giving Ã©. The empty-body row expects an empty object, so the avatar lookup yields an empty
    // string.
    void successBodies_data()
    {
        QTest::addColumn<QByteArray>("contentType");
        QTest::addColumn<QByteArray>("body");
        QTest::addColumn<QString>("avatar"); // what the decoded "avatar" field reads

        QTest::newRow("utf-8 json") << QByteArray("application/json") << QStringLiteral(R"({"avatar":"سلام"})").toUtf8()
                                    << QStringLiteral("سلام");
        QTest::newRow("named charset") << QByteArray("application/json; charset=iso-8859-1")
                                       << QByteArray("{\"avatar\":\"caf\xe9\"}") << QStringLiteral("café");
        QTest::newRow("quoted charset") << QByteArray("application/json; charset=\"utf-8\"")
                                        << QStringLiteral(R"({"avatar":"é"})").toUtf8() << QStringLiteral("é");
        // Without a charset only application/json is read as UTF-8; anything else is Latin-1.
        QTest::newRow("text/plain is latin-1") << QByteArray("text/plain") << QStringLiteral(R"({"avatar":"é"})").toUtf8()
                                               << QStringLiteral("Ã©");
        QTest::newRow("empty body") << QByteArray("application/json") << QByteArray() << QString();
    }

    void successBodies()
    {
        QFETCH(QByteArray, contentType);
        QFETCH(QByteArray, body);
        QFETCH(QString, avatar);
        m_server->setHandler([&](const FakeService::Request &) { return FakeService::Reply{200, body, contentType}; });
        const QJsonObject me = await(m_api->getMe());
        QCOMPARE(me.value(QLatin1String("avatar")).toString(), avatar);
        // An empty 200 body decodes to an empty object rather than to a decode error.
        if (body.isEmpty())
            QVERIFY(me.isEmpty());
    }

    void emptyReplyIsAnEmptyMap()
    {
        // A 204 with neither body nor content type; deleteGroup must still complete, and the
        // recorded method and path show it went out as DELETE on /api/groups/7.
        m_server->setHandler([](const FakeService::Request &) { return FakeService::Reply{204, {}, {}}; });
        QCOMPARE(outcome(m_api->deleteGroup(7)).first, Failure::None);
        QCOMPARE(m_server->requests.constLast().method, QByteArray("DELETE"));
        QCOMPARE(m_server->requests.constLast().path, QByteArray("/api/groups/7"));
    }

    // A 200 reply that cannot become JSON must raise DecodeError, not ApiException: a non-JSON
    // body, cut-off JSON, bytes that are not valid UTF-8, and a charset name the client cannot
    // map.
    void undecodableSuccessIsNotAnApiException_data()
    {
        QTest::addColumn<QByteArray>("contentType");
        QTest::addColumn<QByteArray>("body");
        QTest::newRow("html") << QByteArray("text/html") << QByteArray("<html>maintenance</html>");
        QTest::newRow("truncated json") << QByteArray("application/json") << QByteArray(R"({"id": 1,)");
        QTest::newRow("invalid utf-8") << QByteArray("application/json") << QByteArray("{\"a\":\"\xff\xfe\"}");
        QTest::newRow("unknown charset") << QByteArray("application/json; charset=klingon") << QByteArray("{}");
    }

    void undecodableSuccessIsNotAnApiException()
    {
        QFETCH(QByteArray, contentType);
        QFETCH(QByteArray, body);
        m_server->setHandler([&](const FakeService::Request &) { return FakeService::Reply{200, body, contentType}; });
        QCOMPARE(outcome(m_api->getMe()).first, Failure::Decode);
    }

    void listOperationRejectsAnObject()
    {
        m_server->setHandler([](const FakeService::Request &) { return FakeService::json(R"({"groups":[]})"); });
        // listPublicGroups expects a JSON array, so a well-formed object is still a decode
        // failure.
        QCOMPARE(outcome(m_api->listPublicGroups()).first, Failure::Decode);
    }

    void transportFailures()
    {
        // Nothing listening.
        QTcpServer probe;
        // Binding a listener to obtain a free local port and then closing it leaves a port that
        // refuses connections.
        QVERIFY(probe.listen(QHostAddress::LocalHost));
        const quint16 closedPort = probe.serverPort();
        probe.close();
        ApiService offline(*m_prefs, base(closedPort));
        // A refused connection surfaces as NetworkError with a non-empty message.
        const auto [kind, text] = outcome(offline.registrationStatus());
        QCOMPARE(kind, Failure::Network);
        QVERIFY(!text.isEmpty());

        // A certificate from an authority nobody trusts is refused, never waved through.
        TestTls stranger;
        QVERIFY(stranger.isValid());
        // A server presenting a certificate from a second, independently generated CA.
        FakeService impostor(stranger);
        impostor.setHandler([](const FakeService::Request &) { return FakeService::json(R"({"enabled":true})"); });
        ApiService victim(*m_prefs, base(impostor.port()));
        QCOMPARE(outcome(victim.registrationStatus()).first, Failure::Network);
        // An empty request log shows the connection was dropped during the handshake, before any
        // HTTP request reached the handler.
        QVERIFY(impostor.requests.isEmpty());
    }

    void requestShapes()
    {
        m_server->setHandler([](const FakeService::Request &) { return FakeService::json("{}"); });
        // The saved token is what every later request here sends as its bearer token, which the
        // loop at the end checks.
        m_api->saveSession(QStringLiteral("tok-1"), QStringLiteral("sara"), false);

        // The quote in the password checks JSON escaping; the expected device_name is
        // DeviceLabel::name() encoded by QJsonDocument as a one-element array with its brackets
        // stripped, so escaping of that name matches whatever the client produces.
        await(m_api->login(QStringLiteral("sara"), QStringLiteral("p\"w")));
        // (No raw string here: moc misreads a backslash inside one.)
        const QByteArray expectedLogin = "{\"username\":\"sara\",\"password\":\"p\\\"w\",\"platform\":\"windows\",\"device_name\":"
            + QJsonDocument(QJsonArray{DeviceLabel::name()}).toJson(QJsonDocument::Compact).mid(1).chopped(1) + "}";
        QCOMPARE(lastBody(), expectedLogin);
        QCOMPARE(m_server->requests.constLast().path, QByteArray("/api/login"));

        // Absent optionals are left out of the body entirely rather than sent as null.
        await(m_api->updateProfile(std::nullopt, QStringLiteral("secret"), std::nullopt));
        QCOMPARE(lastBody(), QByteArray(R"({"new_password":"secret"})"));
        QCOMPARE(m_server->requests.constLast().method, QByteArray("PUT"));

        // The arguments come in the order avatar, password, username, while the expected body
        // lists new_username, new_password, avatar; the byte-for-byte comparison pins that key
        // order too.
        await(m_api->updateProfile(QStringLiteral("data:image/jpeg;base64,AA=="), QStringLiteral("pw"),
                                            QStringLiteral("neda")));
        QCOMPARE(lastBody(), QByteArray(R"({"new_username":"neda","new_password":"pw","avatar":"data:image/jpeg;base64,AA=="})"));

        // Non-ASCII group names are sent as raw UTF-8 characters, which the UTF-8 encoded
        // expectation requires.
        await(m_api->createGroup(QStringLiteral("گروه ما"), false));
        QCOMPARE(lastBody(), QStringLiteral(R"({"name":"گروه ما","is_public":false})").toUtf8());

        // The empty first argument is dropped while 21600 is sent under sub_daily_seconds.
        await(m_api->adminUpdateQuotaSettings(std::nullopt, 21600));
        QCOMPARE(lastBody(), QByteArray(R"({"sub_daily_seconds":21600})"));

        // Here the missing note is sent as an explicit null and a day count of 0 is kept, unlike
        // the optional fields of updateProfile.
        await(m_api->adminSetSubscription(QStringLiteral("bob"), 0));
        QCOMPARE(lastBody(), QByteArray(R"({"username":"bob","days":0,"note":null})"));

        // An operation without parameters still sends an empty JSON object as its body.
        await(m_api->adminResetQuotaAll());
        QCOMPARE(lastBody(), QByteArray("{}"));

        await(m_api->revokeSession(12));
        QCOMPARE(lastBody(), QByteArray(R"({"session_id":12})"));

        // The username is percent-encoded into the path: slash, space and question mark become
        // %2F, %20 and %3F, so it stays a single path segment.
        await(m_api->adminDeleteUser(QStringLiteral("a/b c?")));
        QCOMPARE(m_server->requests.constLast().path, QByteArray("/api/admin/users/a%2Fb%20c%3F"));

        // Every request, GET included, carries the JSON content type and the bearer token.
        await(m_api->getMe());
        for (const auto &r : std::as_const(m_server->requests)) {
            QCOMPARE(r.headers.value("content-type"), QByteArray("application/json"));
            QCOMPARE(r.headers.value("authorization"), QByteArray("Bearer tok-1"));
        }
    }

    void noTokenNoAuthorization()
    {
        // No saveSession here, and init made fresh preferences and a fresh ApiService, so there is
        // no token to send.
        m_server->setHandler([](const FakeService::Request &) { return FakeService::json(R"({"enabled":true})"); });
        QVERIFY(await(m_api->registrationStatus()));
        QVERIFY(!m_server->requests.constLast().headers.contains("authorization"));
    }

    // Only a JSON true counts as enabled; 1, the string "true" and a missing key all read as
    // false.
    void registrationFlag_data()
    {
        QTest::addColumn<QByteArray>("body");
        QTest::addColumn<bool>("enabled");
        QTest::newRow("true") << QByteArray(R"({"enabled":true})") << true;
        QTest::newRow("false") << QByteArray(R"({"enabled":false})") << false;
        QTest::newRow("one") << QByteArray(R"({"enabled":1})") << false;
        QTest::newRow("text") << QByteArray(R"({"enabled":"true"})") << false;
        QTest::newRow("missing") << QByteArray("{}") << false;
    }

    void registrationFlag()
    {
        QFETCH(QByteArray, body);
        QFETCH(bool, enabled);
        m_server->setHandler([&](const FakeService::Request &) { return FakeService::json(body); });
        // The public and the admin endpoint must parse the flag the same way; one reply serves
        // both because the handler ignores the path.
        QCOMPARE(await(m_api->registrationStatus()), enabled);
        QCOMPARE(await(m_api->adminGetRegistration()), enabled);
    }

    void sessionStore()
    {
        // Nothing stored: restore reports false and changes nothing.
        QVERIFY(!m_api->restoreSession());
        QVERIFY(!m_api->token());

        // A token without the other keys (an interrupted write) restores as a member.
        m_prefs->setText(QStringLiteral("session_token"), QStringLiteral("t0"));
        QVERIFY(m_api->restoreSession());
        QCOMPARE(m_api->token().value(), QStringLiteral("t0"));
        QVERIFY(!m_api->username());
        QCOMPARE(m_api->isAdmin(), false);

        // Saving without an avatar keeps and rewrites the previous one.
        m_api->saveSession(QStringLiteral("t1"), QStringLiteral("sara"), true, QStringLiteral("data:a"));
        // Removing the key from the preferences between the two saves shows the second save writes
        // the avatar held in memory, not one read back from storage.
        m_prefs->remove(QStringLiteral("session_avatar"));
        m_api->saveSession(QStringLiteral("t2"), QStringLiteral("sara"), false);
        QCOMPARE(m_prefs->text(QStringLiteral("session_avatar")).value_or(QString()), QStringLiteral("data:a"));

        // A fresh store in a new object reads the typed values back.
        Preferences reread(m_prefs->fileName());
        ApiService other(reread, base(m_server->port()));
        QVERIFY(other.restoreSession());
        QCOMPARE(other.token().value(), QStringLiteral("t2"));
        // false comes from the second save, overwriting the true written by the first one.
        QCOMPARE(other.isAdmin(), false);
        QCOMPARE(other.avatarUrl().value(), QStringLiteral("data:a"));

        // Clearing removes all four keys, even one that was never written.
        m_prefs->remove(QStringLiteral("session_is_admin"));
        m_api->clearSession();
        for (const char *key : {"session_token", "session_username", "session_is_admin", "session_avatar"})
            QVERIFY2(!m_prefs->contains(QLatin1String(key)), key);
        // The in-memory session is emptied too, not just the stored keys.
        QVERIFY(!m_api->token() && !m_api->username() && !m_api->avatarUrl() && !m_api->isAdmin());
    }

    void syncProfile()
    {
        // Starts from a stored session and avatar so each step below has a value to replace or
        // keep.
        m_api->saveSession(QStringLiteral("t"), QStringLiteral("sara"), false, QStringLiteral("data:old"));

        m_server->setHandler([](const FakeService::Request &) { return FakeService::json(R"({"avatar":"data:new"})"); });
        await(m_api->syncProfile());
        QCOMPARE(m_prefs->text(QStringLiteral("session_avatar")).value(), QStringLiteral("data:new"));

        // A failure changes nothing and is not raised.
        m_server->setHandler([](const FakeService::Request &) { return FakeService::json("{}", 500); });
        await(m_api->syncProfile());
        QCOMPARE(m_api->avatarUrl().value(), QStringLiteral("data:new"));

        // No avatar (absent or null) removes the stored one.
        m_server->setHandler([](const FakeService::Request &) { return FakeService::json(R"({"avatar":null})"); });
        await(m_api->syncProfile());
        QVERIFY(!m_api->avatarUrl());
        QVERIFY(!m_prefs->contains(QStringLiteral("session_avatar")));
    }

    // A host name is kept as it is up to 39 characters; at 40, or when empty, nameFor falls back
    // to the same text platformLabels expects for windows.
    void deviceLabels_data()
    {
        QTest::addColumn<QString>("host");
        QTest::addColumn<QString>("name");
        QTest::newRow("ordinary") << "desk-7" << "desk-7";
        QTest::newRow("39 characters") << QString(39, QLatin1Char('h')) << QString(39, QLatin1Char('h'));
        QTest::newRow("40 characters") << QString(40, QLatin1Char('h')) << QStringLiteral("ویندوز");
        QTest::newRow("unreadable") << QString() << QStringLiteral("ویندوز");
    }

    void deviceLabels()
    {
        QFETCH(QString, host);
        QFETCH(QString, name);
        QCOMPARE(DeviceLabel::nameFor(host), name);
    }

    // Matching is exact and case-sensitive: "Windows" with a capital and the empty string both get
    // the fallback label.
    void platformLabels_data()
    {
        QTest::addColumn<QString>("platform");
        QTest::addColumn<QString>("label");
        QTest::newRow("android") << "android" << QStringLiteral("اندروید");
        QTest::newRow("ios") << "ios" << QStringLiteral("iOS");
        QTest::newRow("windows") << "windows" << QStringLiteral("ویندوز");
        QTest::newRow("macos") << "macos" << QStringLiteral("مک");
        QTest::newRow("linux") << "linux" << QStringLiteral("لینوکس");
        QTest::newRow("web") << "web" << QStringLiteral("مرورگر");
        QTest::newRow("other case") << "Windows" << QStringLiteral("نامشخص");
        QTest::newRow("empty") << "" << QStringLiteral("نامشخص");
    }

    void platformLabels()
    {
        QFETCH(QString, platform);
        QFETCH(QString, label);
        QCOMPARE(DeviceLabel::labelFor(platform), label);
    }
};

// No windows are needed here, so the test runs on a core application without a GUI.
QTEST_GUILESS_MAIN(TstApiService)
#include "tst_api_service.moc"
