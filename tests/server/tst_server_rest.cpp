// REST endpoints of the service over real TLS: statuses, reply shapes and the rules behind them.
#include "service_fixture.h"

#include <QFile>
#include <QTest>

// Slots run in declaration order against one service, so accounts, groups and settings made by
// earlier tests are still present in later ones; adminConsole, for example, lists users created by
// every test before it.
class RestTest : public QObject {
    Q_OBJECT
    QTemporaryDir m_tmp;
    std::unique_ptr<Service> m_service;
    std::unique_ptr<Api> m_api;
    // Token of the "root" account created in initTestCase; tests use it for every administrator
    // call.
    QString m_admin;  // administrator token
    QString m_adminPassword;

    // Uses the fixture's default password "secret-pass", which adminConsole relies on when it
    // checks that a reset retires the old password.
    QString freshUser(const QString &name) { return m_api->registerAndLogin(name); }

private slots:
    void initTestCase()
    {
        QVERIFY(m_tmp.isValid());
        QVERIFY(setUpTestCa(m_tmp.filePath("certs")));
        // The changelog lists 1.1.0 and 1.0.3 so versionCheck can see that only entries newer than
        // the caller's version are returned.
        QFile log(m_tmp.filePath("changelog.json"));
        QVERIFY(log.open(QIODevice::WriteOnly));
        log.write("[{\"version\":\"1.1.0\",\"date\":\"2026-12-01\",\"changes\":[\"Faster joins\"]},\n"
                  "                      {\"version\":\"1.0.3\",\"date\":\"2026-10-01\",\"changes\":[\"Old news\"]}]");
        log.close();
        m_service = std::make_unique<Service>(m_tmp.filePath("data"), m_tmp.filePath("certs"));
        // The small avatar limits (2048-byte GIF, 4096-byte avatar) let the size-rejection cases
        // use short test data, and the version section feeds versionCheck.
        QVERIFY(m_service->start(QStringLiteral("[avatars]\nmax_gif_bytes=2048\nmax_avatar_bytes=4096\n"
                                                "[version]\nlatest=1.1.0\ndownload_url=https://example.test/get\nchangelog=%1\n")
                                     .arg(m_tmp.filePath("changelog.json"))));
        m_adminPassword = m_service->createAdmin("root");
        // A successful createAdmin returns the printed password, 16 characters long; an empty
        // string would mean failure.
        QCOMPARE(m_adminPassword.size(), 16);
        // "ROOT" clashes with "root" because names are compared without regard to case.
        QVERIFY(m_service->createAdmin("ROOT").isEmpty());  // an existing name is refused, never reset
        m_api = std::make_unique<Api>(m_service->port());
        m_admin = m_api->login("root", m_adminPassword);
        QVERIFY(!m_admin.isEmpty());
    }

    // Releases the service before the test object, and with it the temporary folder, is destroyed.
    void cleanupTestCase() { m_service.reset(); }

    void authRequired_data()
    {
        QTest::addColumn<QByteArray>("verb");
        QTest::addColumn<QString>("path");
        // Every protected GET route, including admin ones, must reject an anonymous caller before
        // the role check comes into play.
        for (const char *p : {"/api/me", "/api/sessions", "/api/groups/public", "/api/groups/1/messages", "/api/quota",
                              "/api/bubble-style", "/api/avatar-gif/root", "/api/admin/users", "/api/admin/accounts"})
            QTest::newRow(p) << QByteArray("GET") << QString(p);
        for (const char *p : {"/api/groups", "/api/groups/join-by-token", "/api/sessions/revoke", "/api/bubble-style",
                              "/api/avatar-gif", "/api/admin/subscription"})
            QTest::newRow(p) << QByteArray("POST") << QString(p);
        QTest::newRow("PUT /api/me") << QByteArray("PUT") << QString("/api/me");
        QTest::newRow("DELETE group") << QByteArray("DELETE") << QString("/api/groups/1");
    }

    // Missing and unknown tokens both get 401 with a detail, before the body is even read.
    void authRequired()
    {
        QFETCH(QByteArray, verb);
        QFETCH(QString, path);
        // Each row is tried twice: with no token, then with a token the service never issued.
        for (const QString &token : {QString(), QString("not-a-real-token")}) {
            // Picks the Api call by verb; the POST and PUT rows send an empty object, which the
            // auth check must reject before validating it.
            Reply r = verb == "GET" ? m_api->get(path, token)
                : verb == "POST"    ? m_api->post(path, {}, token)
                : verb == "PUT"     ? m_api->put(path, {}, token)
                                    : m_api->del(path, token);
            QCOMPARE(r.status, 401);
            QVERIFY(!r.detail().isEmpty());
        }
    }

    void adminEndpointsRefuseMembers_data()
    {
        QTest::addColumn<QByteArray>("verb");
        QTest::addColumn<QString>("path");
        for (const char *p : {"/api/admin/users", "/api/admin/groups", "/api/admin/registration", "/api/admin/accounts",
                              "/api/admin/quota-settings"})
            QTest::newRow(p) << QByteArray("GET") << QString(p);
        for (const char *p : {"/api/admin/users", "/api/admin/set-admin", "/api/admin/registration",
                              "/api/admin/quota-settings", "/api/admin/reset-quota-all", "/api/admin/reset-quota",
                              "/api/admin/reset-password", "/api/admin/subscription"})
            QTest::newRow(p) << QByteArray("POST") << QString(p);
        QTest::newRow("DELETE user") << QByteArray("DELETE") << QString("/api/admin/users/root");
    }

    void adminEndpointsRefuseMembers()
    {
        QFETCH(QByteArray, verb);
        QFETCH(QString, path);
        // The static local is set up on the first row only, so one member account serves every row
        // instead of a new registration per row.
        static QString member = freshUser("plainmember");
        // The body carries the fields the admin endpoints read, so a 403 here comes from the role
        // check rather than from a missing field.
        const QJsonObject body {{"username", "root"}, {"is_admin", false}, {"days", 30}, {"enabled", true}, {"password", "xxxxxxx"}};
        Reply r = verb == "GET" ? m_api->get(path, member) : verb == "POST" ? m_api->post(path, body, member) : m_api->del(path, member);
        QCOMPARE(r.status, 403);
        QVERIFY(!r.detail().isEmpty());
    }

    void malformedBodies_data()
    {
        QTest::addColumn<QString>("path");
        QTest::addColumn<QByteArray>("body");
        QTest::addColumn<bool>("asAdmin");
        QTest::addColumn<QString>("field");  // expected in a "loc" of the detail list
        // An empty field means only a non-empty detail list is required, because unparsable or
        // non-object bodies name no field.
        QTest::newRow("login: not JSON") << "/api/login" << QByteArray("{oops") << false << "";
        QTest::newRow("login: array body") << "/api/login" << QByteArray("[1,2]") << false << "";
        QTest::newRow("login: missing password") << "/api/login" << QByteArray("{\"username\":\"a\"}") << false << "password";
        QTest::newRow("register: number name") << "/api/register" << QByteArray("{\"username\":5,\"password\":\"abcdefg\"}") << false << "username";
        QTest::newRow("group: is_public text") << "/api/groups" << QByteArray("{\"name\":\"x\",\"is_public\":\"yes\"}") << true << "is_public";
        QTest::newRow("revoke: id as text") << "/api/sessions/revoke" << QByteArray("{\"session_id\":\"3\"}") << true << "session_id";
        QTest::newRow("subscription: fractional days") << "/api/admin/subscription" << QByteArray("{\"username\":\"root\",\"days\":1.5}") << true << "days";
        QTest::newRow("style: unknown pattern") << "/api/bubble-style" << QByteArray("{\"bubble_pattern\":\"zigzag\"}") << true << "bubble_pattern";
        QTest::newRow("style: bad colour") << "/api/bubble-style" << QByteArray("{\"bubble_color\":\"#12345\"}") << true << "bubble_color";
    }

    void malformedBodies()
    {
        QFETCH(QString, path);
        QFETCH(QByteArray, body);
        QFETCH(bool, asAdmin);
        QFETCH(QString, field);
        // Rows marked asAdmin send the administrator token so the request gets past
        // authentication; login and register rows go anonymous.
        const Reply r = m_api->postRaw(path, body, asAdmin ? m_admin : QString());
        QCOMPARE(r.status, 422);
        const QJsonArray detail = r.obj().value("detail").toArray();
        QVERIFY2(!detail.isEmpty(), r.body.constData());
        // The check passes if any detail entry's "loc" array holds the field name as one of its
        // elements.
        if (!field.isEmpty()) {
            bool named = false;
            for (const QJsonValue &e : detail)
                named |= e.toObject().value("loc").toArray().contains(field);
            QVERIFY2(named, r.body.constData());
        }
    }

    void accountsAndSessions()
    {
        QCOMPARE(m_api->post("/api/register", {{"username", "Sara"}, {"password", "first-pass"}}).status, 201);
        // Names are unique regardless of case.
        QCOMPARE(m_api->post("/api/register", {{"username", "sara"}, {"password", "other-pass"}}).status, 400);
        // Both a 2-character name and a 5-character password are below the accepted minimums.
        QCOMPARE(m_api->post("/api/register", {{"username", "ab"}, {"password", "first-pass"}}).status, 400);
        QCOMPARE(m_api->post("/api/register", {{"username", "shorty"}, {"password", "12345"}}).status, 400);

        const Reply wrong = m_api->post("/api/login", {{"username", "Sara"}, {"password", "nope-nope"}});
        const Reply unknown = m_api->post("/api/login", {{"username", "nobody"}, {"password", "nope-nope"}});
        QCOMPARE(wrong.status, 401);
        QCOMPARE(unknown.status, 401);
        // The same detail for a wrong password and an unknown user means a login reply never
        // reveals whether a name exists.
        QCOMPARE(wrong.detail(), unknown.detail());

        const Reply login = m_api->post("/api/login", {{"username", "sara"}, {"password", "first-pass"},
                                                       {"platform", "windows"}, {"device_name", "desk"}});
        QCOMPARE(login.status, 200);
        // Login by "sara" succeeds and returns the name with the casing it was registered with.
        QCOMPARE(login.obj().value("username").toString(), QString("Sara"));
        QCOMPARE(login.obj().value("is_admin"), QJsonValue(false));
        const QString desk = login.obj().value("token").toString();
        const QString phone = m_api->login("Sara", "first-pass", "android");
        QVERIFY(desk != phone);

        Reply me = m_api->get("/api/me", desk);
        QCOMPARE(me.status, 200);
        QVERIFY(me.obj().value("avatar").isNull());

        Reply sessions = m_api->get("/api/sessions", desk);
        QCOMPARE(sessions.status, 200);
        const QJsonArray list = sessions.obj().value("sessions").toArray();
        // Exactly the two logins above exist for this account: desk (windows) and phone (android).
        QCOMPARE(list.size(), 2);
        // current_id marks the session of the token making the request, so that entry must carry
        // desk's platform and device name.
        const qint64 current = qint64(sessions.obj().value("current_id").toDouble());
        qint64 phoneId = 0;
        for (const QJsonValue &v : list) {
            const QJsonObject s = v.toObject();
            QVERIFY(s.value("last_seen").isDouble());
            // The test client connects over loopback, so every session records that address.
            QCOMPARE(s.value("ip").toString(), QString("127.0.0.1"));
            if (qint64(s.value("id").toDouble()) == current) {
                QCOMPARE(s.value("platform").toString(), QString("windows"));
                QCOMPARE(s.value("device_name").toString(), QString("desk"));
            } else {
                phoneId = qint64(s.value("id").toDouble());
                QCOMPARE(s.value("platform").toString(), QString("android"));
            }
        }
        QVERIFY(phoneId > 0);

        // Another account cannot revoke Sara's sessions, even knowing the id.
        const QString other = freshUser("intruder");
        // Another account's session id gets 404 rather than 403, so the reply does not confirm the
        // id exists.
        QCOMPARE(m_api->post("/api/sessions/revoke", {{"session_id", phoneId}}, other).status, 404);
        QCOMPARE(m_api->post("/api/sessions/revoke", {{"session_id", phoneId}}, desk).status, 200);
        // Revoking the phone session invalidates only that token; desk keeps working.
        QCOMPARE(m_api->get("/api/me", phone).status, 401);
        QCOMPARE(m_api->get("/api/me", desk).status, 200);

        // A profile update hands out a fresh token and retires the old one.
        const QString avatar = "data:image/jpeg;base64," + QByteArray("jpegbytes").toBase64();
        Reply upd = m_api->put("/api/me", {{"new_username", "Sarah"}, {"new_password", "second-pass"}, {"avatar", avatar}}, desk);
        QCOMPARE(upd.status, 200);
        QCOMPARE(upd.obj().value("username").toString(), QString("Sarah"));
        const QString fresh = upd.obj().value("token").toString();
        QVERIFY(!fresh.isEmpty() && fresh != desk);
        // After the update the old desk token is rejected, and the new one reads back the stored
        // avatar.
        QCOMPARE(m_api->get("/api/me", desk).status, 401);
        QCOMPARE(m_api->get("/api/me", fresh).obj().value("avatar").toString(), avatar);
        QCOMPARE(m_api->post("/api/login", {{"username", "Sarah"}, {"password", "first-pass"}}).status, 401);
        QVERIFY(!m_api->login("Sarah", "second-pass").isEmpty());

        // Taken names, oversized and malformed avatars are refused without changing anything.
        QCOMPARE(m_api->put("/api/me", {{"new_username", "ROOT"}}, fresh).status, 400);
        // 5000 raw bytes exceed the 4096-byte avatar limit set in initTestCase.
        QCOMPARE(m_api->put("/api/me", {{"avatar", QString("data:image/jpeg;base64," + QByteArray(5000, 'a').toBase64())}}, fresh).status, 400);
        // A plain URL instead of a data URL is refused.
        QCOMPARE(m_api->put("/api/me", {{"avatar", "http://example.test/a.jpg"}}, fresh).status, 400);
        // An empty avatar string is accepted.
        QCOMPARE(m_api->put("/api/me", {{"avatar", ""}}, fresh).status, 200);
    }

    void registrationSwitch()
    {
        QCOMPARE(m_api->get("/api/registration-status").obj().value("enabled"), QJsonValue(true));
        QCOMPARE(m_api->post("/api/admin/registration", {{"enabled", false}}, m_admin).status, 200);
        QCOMPARE(m_api->get("/api/registration-status").obj().value("enabled"), QJsonValue(false));
        QCOMPARE(m_api->get("/api/admin/registration", m_admin).obj().value("enabled"), QJsonValue(false));
        const Reply closed = m_api->post("/api/register", {{"username", "latecomer"}, {"password", "abcdefg"}});
        QCOMPARE(closed.status, 403);
        // Administrators still create accounts while registration is closed.
        QCOMPARE(m_api->post("/api/admin/users", {{"username", "latecomer"}, {"password", "abcdefg"}, {"is_admin", false}}, m_admin).status, 201);
        QVERIFY(!m_api->login("latecomer", "abcdefg").isEmpty());
        // Registration must be reopened here because later tests register new accounts through
        // freshUser.
        QCOMPARE(m_api->post("/api/admin/registration", {{"enabled", true}}, m_admin).status, 200);
    }

    void groups()
    {
        const QString owner = freshUser("gowner");
        const QString guest = freshUser("gguest");
        Reply pub = m_api->post("/api/groups", {{"name", "Lobby"}, {"is_public", true}}, owner);
        QCOMPARE(pub.status, 201);
        Reply priv = m_api->post("/api/groups", {{"name", "Secret"}, {"is_public", false}}, owner);
        QCOMPARE(priv.status, 201);
        const QString code = priv.obj().value("invite_token").toString();
        // A private group gets an invite code of at least 8 characters.
        QVERIFY(code.size() >= 8);
        const qint64 privId = qint64(priv.obj().value("id").toDouble());
        // A free account owns at most two groups.
        QCOMPARE(m_api->post("/api/groups", {{"name", "Third"}, {"is_public", true}}, owner).status, 400);
        // The guest owns no group yet, so this refusal comes from the blank name alone.
        QCOMPARE(m_api->post("/api/groups", {{"name", "   "}, {"is_public", true}}, guest).status, 400);

        // Returns an empty object when no listed group has the name, which the isEmpty checks
        // below rely on.
        auto find = [](const Reply &r, const QString &name) {
            for (const QJsonValue &v : r.arr())
                if (v.toObject().value("name").toString() == name)
                    return v.toObject();
            return QJsonObject();
        };
        Reply ownerList = m_api->get("/api/groups/public", owner);
        QCOMPARE(ownerList.status, 200);
        const QJsonObject lobby = find(ownerList, "Lobby");
        QCOMPARE(lobby.value("is_public"), QJsonValue(true));
        QCOMPARE(lobby.value("owner_username").toString(), QString("gowner"));
        QCOMPARE(lobby.value("online_count").toInt(-1), 0);
        QVERIFY(lobby.value("online_preview").isArray());
        // The owner's listing includes their own private group together with its invite code.
        QCOMPARE(find(ownerList, "Secret").value("invite_token").toString(), code);

        Reply guestList = m_api->get("/api/groups/public", guest);
        QVERIFY(!find(guestList, "Lobby").isEmpty());
        QVERIFY(!find(guestList, "Lobby").contains("invite_token"));
        // A non-member sees neither the private group nor any invite code, and reading its
        // messages gives 403.
        QVERIFY(find(guestList, "Secret").isEmpty());
        QCOMPARE(m_api->get(QString("/api/groups/%1/messages").arg(privId), guest).status, 403);

        QCOMPARE(m_api->post("/api/groups/join-by-token", {{"token", "WRONGCODE"}}, guest).status, 404);
        // The code is accepted with surrounding spaces, so it is trimmed before lookup.
        Reply joined = m_api->post("/api/groups/join-by-token", {{"token", "  " + code + " "}}, guest);
        QCOMPARE(joined.status, 200);
        QCOMPARE(qint64(joined.obj().value("id").toDouble()), privId);
        QCOMPARE(joined.obj().value("name").toString(), QString("Secret"));
        // After joining, the private group shows up in the guest's listing, still marked not
        // public.
        QCOMPARE(find(m_api->get("/api/groups/public", guest), "Secret").value("is_public"), QJsonValue(false));
        Reply history = m_api->get(QString("/api/groups/%1/messages").arg(privId), guest);
        QCOMPARE(history.status, 200);
        QVERIFY(history.json.isArray());

        // A plain member cannot delete a group, but an administrator can delete one they do not
        // own.
        QCOMPARE(m_api->del(QString("/api/groups/%1").arg(privId), guest).status, 403);
        QCOMPARE(m_api->del("/api/groups/999999", owner).status, 404);
        QCOMPARE(m_api->del(QString("/api/groups/%1").arg(privId), m_admin).status, 200);
        // Once deleted, the group's history answers 404 even to its former owner.
        QCOMPARE(m_api->get(QString("/api/groups/%1/messages").arg(privId), owner).status, 404);
        // Deleting frees a place under the limit.
        QCOMPARE(m_api->post("/api/groups", {{"name", "Third"}, {"is_public", true}}, owner).status, 201);

        // Subscribers may own four.
        QCOMPARE(m_api->post("/api/admin/subscription", {{"username", "gguest"}, {"days", 30}, {"note", QJsonValue()}}, m_admin).status, 200);
        // With a 30-day subscription the guest may own four groups; the fifth is refused.
        for (int i = 0; i < 4; ++i)
            QCOMPARE(m_api->post("/api/groups", {{"name", QString("G%1").arg(i)}, {"is_public", true}}, guest).status, 201);
        QCOMPARE(m_api->post("/api/groups", {{"name", "G5"}, {"is_public", true}}, guest).status, 400);
    }

    void adminConsole()
    {
        const QString victim = freshUser("victim");
        Reply users = m_api->get("/api/admin/users", m_admin);
        QCOMPARE(users.status, 200);
        bool sawRoot = false;
        for (const QJsonValue &v : users.arr()) {
            const QJsonObject u = v.toObject();
            if (u.value("username").toString() == "root") {
                sawRoot = true;
                // The admin list reports is_admin as the integers 1 and 0, unlike the boolean in
                // the login reply; every account other than root is a non-admin at this point.
                QCOMPARE(u.value("is_admin"), QJsonValue(1));
            } else {
                QCOMPARE(u.value("is_admin"), QJsonValue(0));
            }
        }
        QVERIFY(sawRoot);

        QCOMPARE(m_api->post("/api/admin/users", {{"username", "victim"}, {"password", "abcdefg"}, {"is_admin", false}}, m_admin).status, 400);
        // The only administrator cannot remove their own rights.
        QCOMPARE(m_api->post("/api/admin/set-admin", {{"username", "root"}, {"is_admin", false}}, m_admin).status, 400);
        QCOMPARE(m_api->post("/api/admin/set-admin", {{"username", "ghost"}, {"is_admin", true}}, m_admin).status, 404);
        QCOMPARE(m_api->post("/api/admin/set-admin", {{"username", "victim"}, {"is_admin", true}}, m_admin).status, 200);
        // Promotion takes effect for victim's existing token without a new login, and so does
        // demotion.
        QCOMPARE(m_api->get("/api/admin/users", victim).status, 200);
        QCOMPARE(m_api->post("/api/admin/set-admin", {{"username", "victim"}, {"is_admin", false}}, m_admin).status, 200);
        QCOMPARE(m_api->get("/api/admin/users", victim).status, 403);

        // A reset password is random, works at once, and retires the old one.
        Reply reset = m_api->post("/api/admin/reset-password", {{"username", "victim"}}, m_admin);
        QCOMPARE(reset.status, 200);
        const QString newPassword = reset.obj().value("new_password").toString();
        // The random password is at least 12 characters, and "secret-pass" from freshUser stops
        // working.
        QVERIFY(newPassword.size() >= 12);
        QCOMPARE(m_api->post("/api/login", {{"username", "victim"}, {"password", "secret-pass"}}).status, 401);
        QVERIFY(!m_api->login("victim", newPassword).isEmpty());

        // Days add up; zero cancels.
        m_api->post("/api/admin/subscription", {{"username", "victim"}, {"days", 30}, {"note", QJsonValue()}}, m_admin);
        Reply sub = m_api->post("/api/admin/subscription", {{"username", "victim"}, {"days", 7}, {"note", QJsonValue()}}, m_admin);
        // Days add to the time left: 30 plus 7 gives 37.
        QCOMPARE(sub.obj().value("subscription_days_left").toInt(), 37);
        Reply quota = m_api->get("/api/quota", victim);
        QCOMPARE(quota.obj().value("subscribed"), QJsonValue(true));
        QCOMPARE(quota.obj().value("subscription_days_left"), QJsonValue(37));
        // 21600 seconds is the subscriber daily limit, matching sub_daily_seconds below.
        QCOMPARE(quota.obj().value("daily_limit_seconds"), QJsonValue(21600));
        QCOMPARE(m_api->post("/api/admin/subscription", {{"username", "victim"}, {"days", 0}, {"note", QJsonValue()}}, m_admin).status, 200);
        QCOMPARE(m_api->get("/api/quota", victim).obj().value("subscribed"), QJsonValue(false));
        // Zero cancels the subscription; a negative count is refused.
        QCOMPARE(m_api->post("/api/admin/subscription", {{"username", "victim"}, {"days", -1}, {"note", QJsonValue()}}, m_admin).status, 400);

        Reply settings = m_api->get("/api/admin/quota-settings", m_admin);
        QCOMPARE(settings.obj().value("free_daily_seconds"), QJsonValue(3600));
        QCOMPARE(settings.obj().value("sub_daily_seconds"), QJsonValue(21600));
        // A partial update changes only the given field; free_daily_seconds stays 3600.
        QCOMPARE(m_api->post("/api/admin/quota-settings", {{"sub_daily_seconds", 9000}}, m_admin).status, 200);
        settings = m_api->get("/api/admin/quota-settings", m_admin);
        QCOMPARE(settings.obj().value("free_daily_seconds"), QJsonValue(3600));
        QCOMPARE(settings.obj().value("sub_daily_seconds"), QJsonValue(9000));
        QCOMPARE(m_api->post("/api/admin/quota-settings", {{"free_daily_seconds", -5}}, m_admin).status, 400);
        // Restoring 21600 keeps later tests valid, since restartKeepsData expects that value after
        // the restart.
        QCOMPARE(m_api->post("/api/admin/quota-settings", {{"sub_daily_seconds", 21600}}, m_admin).status, 200);
        QCOMPARE(m_api->post("/api/admin/reset-quota", {{"username", "victim"}}, m_admin).status, 200);
        QCOMPARE(m_api->post("/api/admin/reset-quota", {{"username", "ghost"}}, m_admin).status, 404);
        QCOMPARE(m_api->post("/api/admin/reset-quota-all", {}, m_admin).status, 200);

        Reply accounts = m_api->get("/api/admin/accounts", m_admin);
        QCOMPARE(accounts.status, 200);
        const QJsonObject o = accounts.obj();
        for (const char *k : {"day", "seconds_until_reset", "online_now", "total_seconds_today", "total_gb_today",
                              "free_users_estimated_gb_week"})
            QVERIFY2(o.contains(k), k);
        // At least the admin and victim exist, so the account list has two or more entries.
        QVERIFY(o.value("accounts").toArray().size() >= 2);
        for (const QJsonValue &v : o.value("accounts").toArray()) {
            const QJsonObject a = v.toObject();
            for (const char *k : {"has_animated_avatar", "is_admin", "subscribed", "online", "sharing_suspected"})
                QVERIFY2(a.value(k).isBool(), k);
            for (const char *k : {"subscription_days_left", "used_seconds_today", "used_seconds_week", "estimated_mb_week",
                                  "forced_kicks_today", "distinct_ips_today"})
                QVERIFY2(a.value(k).isDouble(), k);
            if (a.value("username").toString() == "victim")
                QCOMPARE(a.value("distinct_ips_today"), QJsonValue(1));
        }

        // Deleting an account ends its sessions; an administrator cannot delete themself.
        QCOMPARE(m_api->del("/api/admin/users/root", m_admin).status, 400);
        QCOMPARE(m_api->del("/api/admin/users/victim", m_admin).status, 200);
        QCOMPARE(m_api->get("/api/me", victim).status, 401);
        // A second delete of the same name finds nothing and gives 404.
        QCOMPARE(m_api->del("/api/admin/users/victim", m_admin).status, 404);

        Reply groups = m_api->get("/api/admin/groups", m_admin);
        QCOMPARE(groups.status, 200);
        for (const QJsonValue &v : groups.arr()) {
            const QJsonObject g = v.toObject();
            // The admin group list also reports is_public as 0 or 1, and always includes the
            // invite code.
            QVERIFY(g.value("is_public") == QJsonValue(0) || g.value("is_public") == QJsonValue(1));
            QVERIFY(g.value("active_members").isDouble());
            QVERIFY(g.value("invite_token").isString());
        }
    }

    void quotaStatus()
    {
        const QString free = freshUser("quotafree");
        const QJsonObject q = m_api->get("/api/quota", free).obj();
        QCOMPARE(q.value("unlimited"), QJsonValue(false));
        QCOMPARE(q.value("subscribed"), QJsonValue(false));
        QVERIFY(q.value("subscription_days_left").isNull());
        QCOMPARE(q.value("daily_limit_seconds"), QJsonValue(3600));
        QCOMPARE(q.value("used_seconds_today"), QJsonValue(0));
        // A fresh free account has used nothing, so the remaining time equals the 3600-second
        // limit.
        QCOMPARE(q.value("remaining_seconds"), QJsonValue(3600));
        QCOMPARE(q.value("exhausted"), QJsonValue(false));
        const int reset = q.value("seconds_until_reset").toInt(-1);
        // The reset countdown is positive and at most one day.
        QVERIFY(reset > 0 && reset <= 86400);

        const QJsonObject admin = m_api->get("/api/quota", m_admin).obj();
        QCOMPARE(admin.value("unlimited"), QJsonValue(true));
        // Administrators are unlimited, so their limit and remaining fields are null rather than
        // numbers.
        QVERIFY(admin.value("daily_limit_seconds").isNull());
        QVERIFY(admin.value("remaining_seconds").isNull());
    }

    void stylesAndAnimatedAvatars()
    {
        const QString free = freshUser("plainstyle");
        const QString fancy = freshUser("fancy");
        m_api->post("/api/admin/subscription", {{"username", "fancy"}, {"days", 7}, {"note", QJsonValue()}}, m_admin);
        const QJsonObject style {{"bubble_color", "#ffc43c"}, {"bubble_pattern", "creeper"}, {"bubble_pattern_color", QJsonValue()},
                                 {"avatar_decoration", "crown"}, {"avatar_decoration_color", "80FFC43C"}};
        // Bubble styles need a subscription, so the free account gets 403 for the same body.
        QCOMPARE(m_api->post("/api/bubble-style", style, free).status, 403);
        QCOMPARE(m_api->post("/api/bubble-style", style, fancy).status, 200);
        const QJsonObject saved = m_api->get("/api/bubble-style", fancy).obj();
        // A 6-digit colour is stored with an opaque FF alpha prefix and upper-case digits; the
        // 8-digit decoration colour only gains its '#'.
        QCOMPARE(saved.value("bubble_color").toString(), QString("#FFFFC43C"));
        QCOMPARE(saved.value("bubble_pattern").toString(), QString("creeper"));
        QVERIFY(saved.value("bubble_pattern_color").isNull());
        QCOMPARE(saved.value("avatar_decoration").toString(), QString("crown"));
        QCOMPARE(saved.value("avatar_decoration_color").toString(), QString("#80FFC43C"));
        QCOMPARE(saved.value("has_animated_avatar"), QJsonValue(false));

        // Starts with the GIF89a signature, so it passes the type check at 101 bytes... well under
        // the 2048-byte limit.
        const QByteArray gif = QByteArray("GIF89a") + QByteArray(100, '\x01');
        auto upload = [&](const QByteArray &bytes, const QString &token) {
            return m_api->post("/api/avatar-gif", {{"avatar_gif", QString("data:image/gif;base64," + bytes.toBase64())}}, token);
        };
        QCOMPARE(upload(gif, free).status, 403);
        // A PNG signature is refused even from a subscriber.
        QCOMPARE(upload(QByteArray("\x89PNG....") + QByteArray(50, 'x'), fancy).status, 400);
        QCOMPARE(upload(QByteArray("GIF89a") + QByteArray(3000, 'x'), fancy).status, 400);  // over the 2 KB test limit
        QCOMPARE(m_api->get("/api/avatar-gif/fancy", free).status, 404);
        QCOMPARE(upload(gif, fancy).status, 200);
        QCOMPARE(m_api->get("/api/bubble-style", fancy).obj().value("has_animated_avatar"), QJsonValue(true));

        Reply got = m_api->get("/api/avatar-gif/fancy", free);
        QCOMPARE(got.status, 200);
        const QString dataUrl = got.obj().value("avatar_gif").toString();
        // The served data URL decodes back to exactly the uploaded bytes.
        QCOMPARE(QByteArray::fromBase64(dataUrl.mid(dataUrl.lastIndexOf(',') + 1).toLatin1()), gif);
        const QString etag = got.obj().value("etag").toString();
        QVERIFY(!etag.isEmpty());
        // A matching If-None-Match gives 304; a stale tag gets the full body.
        QCOMPARE(m_api->get("/api/avatar-gif/fancy", free, {{"If-None-Match", etag.toLatin1()}}).status, 304);
        QCOMPARE(m_api->get("/api/avatar-gif/fancy", free, {{"If-None-Match", "stale"}}).status, 200);

        // A new GIF changes the tag; an empty upload removes it.
        QCOMPARE(upload(gif + "more", fancy).status, 200);
        QVERIFY(m_api->get("/api/avatar-gif/fancy", free).obj().value("etag").toString() != etag);
        // An empty avatar_gif removes the animation, after which fetching it returns 404.
        QCOMPARE(m_api->post("/api/avatar-gif", {{"avatar_gif", ""}}, fancy).status, 200);
        QCOMPARE(m_api->get("/api/avatar-gif/fancy", free).status, 404);
    }

    void versionCheck()
    {
        const Reply old = m_api->get("/api/version?current=1.0.3");
        QCOMPARE(old.status, 200);
        QCOMPARE(old.obj().value("latest_version").toString(), QString("1.1.0"));
        QCOMPARE(old.obj().value("download_url").toString(), QString("https://example.test/get"));
        QCOMPARE(old.obj().value("update_available"), QJsonValue(true));
        const QJsonArray changes = old.obj().value("changes").toArray();
        // The caller at 1.0.3 receives only the 1.1.0 entry, not the one it already has.
        QCOMPARE(changes.size(), 1);  // only what the caller is missing
        QCOMPARE(changes[0].toObject().value("changes").toArray()[0].toString(), QString("Faster joins"));
        QCOMPARE(m_api->get("/api/version?current=1.1.0").obj().value("update_available"), QJsonValue(false));
        // A current version above the configured latest reports no update.
        QCOMPARE(m_api->get("/api/version?current=1.10.0").obj().value("update_available"), QJsonValue(false));
    }

    void routingEdges()
    {
        const Reply ws = m_api->get("/ws/1");
        // A plain GET on the WebSocket path without an upgrade gets 426.
        QCOMPARE(ws.status, 426);
        const Reply missing = m_api->get("/api/nothing-here", m_admin);
        QCOMPARE(missing.status, 404);
        QCOMPARE(missing.detail(), QString("Not Found"));
        // A non-numeric group id matches no route, giving 404.
        QCOMPARE(m_api->get("/api/groups/abc/messages", m_admin).status, 404);
    }

    // Everything written through the API survives a restart of the service.
    void restartKeepsData()
    {
        const QString token = freshUser("persist");
        QCOMPARE(m_api->post("/api/groups", {{"name", "Kept"}, {"is_public", false}}, token).status, 201);
        m_service->stop();
        // The restart uses a shorter configuration; registration state and quota settings must
        // come from stored data, not from the file.
        QVERIFY(m_service->start(QStringLiteral("[avatars]\nmax_gif_bytes=2048\n")));
        // The restarted service listens on a new port, so the Api is rebuilt; the old token must
        // still be valid.
        m_api = std::make_unique<Api>(m_service->port());
        QCOMPARE(m_api->get("/api/me", token).status, 200);
        bool kept = false;
        for (const QJsonValue &v : m_api->get("/api/groups/public", token).arr())
            kept |= v.toObject().value("name").toString() == "Kept";
        QVERIFY(kept);
        QCOMPARE(m_api->get("/api/registration-status").obj().value("enabled"), QJsonValue(true));
        // 21600 is the value adminConsole restored before the restart.
        QCOMPARE(m_api->get("/api/admin/quota-settings", m_admin).obj().value("sub_daily_seconds"), QJsonValue(21600));
    }
};

QTEST_GUILESS_MAIN(RestTest)
#include "tst_server_rest.moc"
