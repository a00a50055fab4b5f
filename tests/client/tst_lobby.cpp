// Rules and models of the sign-in and home screens and of the colour picker, against an
// in-process HTTPS service.
#include "api_service.h"
#include "app_config.h"
#include "color_picker_sheet.h"
#include "home_screen.h"
#include "login_screen.h"
#include "preferences.h"
#include "support/await.h"
#include "support/fake_service.h"
#include "support/prefs_files.h"
#include "support/test_tls.h"

#include <QJsonDocument>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>

// One HTTPS fake service, started in initTestCase, serves every test function. Each test swaps the
// request handler in as needed. init clears the request log, so indexes into requests count from
// the start of that test. init also gives the test fresh preferences and a new ApiService.
class TstLobby : public QObject
{
    Q_OBJECT

private:
    // Holds the TLS material for the fake service. Its error() explains why a start failed.
    TestTls m_tls;
    std::unique_ptr<FakeService> m_server;
    PrefsFiles m_prefsFiles;
    // Replaced in every init. The tests read the session keys the client writes into it after a
    // sign-in.
    std::unique_ptr<Preferences> m_prefs;
    // Built from *m_prefs, so it is rebuilt in init right after the preferences are replaced.
    std::unique_ptr<ApiService> m_api;

    // Parses a JSON literal into an array. Text that is not a JSON array yields an empty
    // QJsonArray.
    static QJsonArray groupsFrom(const char *json) { return QJsonDocument::fromJson(json).array(); }

private slots:
    void initTestCase()
    {
        // startTrusted returns null on failure, and QVERIFY2 then stops the run with the TLS error
        // text.
        m_server = FakeService::startTrusted(m_tls);
        QVERIFY2(m_server, qPrintable(m_tls.error()));
    }

    void init()
    {
        m_server->requests.clear();
        m_prefs = m_prefsFiles.next();
        // The base URL points at localhost on whatever port the fake service got.
        m_api = std::make_unique<ApiService>(*m_prefs, QUrl(QStringLiteral("https://localhost:%1").arg(m_server->port())));
    }

    // ---- rules ----

    void publicFlag_data()
    {
        QTest::addColumn<QByteArray>("value");
        QTest::addColumn<bool>("isPublic");
        // The rows spell out the rule. JSON booleans count as they are, and any non-zero number is
        // public. The strings "1" and "true" are public in any case, while other strings are
        // private. null and arrays count as public.
        QTest::newRow("true") << QByteArray("true") << true;
        QTest::newRow("false") << QByteArray("false") << false;
        QTest::newRow("1") << QByteArray("1") << true;
        QTest::newRow("0") << QByteArray("0") << false;
        QTest::newRow("2.5") << QByteArray("2.5") << true;
        QTest::newRow("text 1") << QByteArray("\"1\"") << true;
        QTest::newRow("text TRUE") << QByteArray("\"TRUE\"") << true;
        QTest::newRow("text yes") << QByteArray("\"yes\"") << false;
        QTest::newRow("text 0") << QByteArray("\"0\"") << false;
        QTest::newRow("null") << QByteArray("null") << true;
        QTest::newRow("list") << QByteArray("[false]") << true;
    }

    void publicFlag()
    {
        QFETCH(QByteArray, value);
        QFETCH(bool, isPublic);
        // Splices the raw JSON text into the object, so each row tests a different JSON type
        // rather than a converted value.
        const QJsonObject group = QJsonDocument::fromJson("{\"is_public\":" + value + "}").object();
        QCOMPARE(HomeModel::isPublicGroup(group.value(QLatin1String("is_public"))), isPublic);
        // A missing key yields an undefined QJsonValue, and that also counts as public.
        QCOMPARE(HomeModel::isPublicGroup(QJsonObject().value(QLatin1String("is_public"))), true); // absent
    }

    void searchFilter_data()
    {
        QTest::addColumn<QString>("search");
        QTest::addColumn<QStringList>("names");
        // Search text is trimmed and matched case-insensitively against name or owner. For
        // example, " ALI " matches "Alice room" by name and "Zed" by its owner "bali". The Persian
        // row matches an owner only.
        QTest::newRow("empty keeps all, in order") << "" << QStringList{"Alice room", "Zed", "Music", "nameless"};
        QTest::newRow("blank keeps all") << "   " << QStringList{"Alice room", "Zed", "Music", "nameless"};
        QTest::newRow("name or owner, any case") << " ALI " << QStringList{"Alice room", "Zed"};
        QTest::newRow("persian") << "موسیقی" << QStringList{"Music"};
        QTest::newRow("nothing") << "xyz" << QStringList{};
    }

    void searchFilter()
    {
        QFETCH(QString, search);
        QFETCH(QStringList, names);
        const QJsonArray groups = groupsFrom(R"([
            {"name":"Alice room","owner_username":"sara"},
            {"name":"Zed","owner_username":"bali"},
            {"name":"Music","owner_username":"موسیقی"},
            {"owner_username":"nameless"}])");
        QStringList got;
        // filterGroups keeps the input order of the groups it passes through.
        for (const QJsonValue &g : HomeModel::filterGroups(groups, search))
            got << g.toObject().value(QLatin1String("name")).toString(g.toObject().value(QLatin1String("owner_username")).toString());
        QCOMPARE(got, names);
    }

    void cardSubtitles()
    {
        const QJsonArray groups = groupsFrom(R"([
            {"name":"a","online_count":3,"online_preview":["sara","neda"],"is_public":true,"owner_username":"x"},
            {"name":"b","online_count":1,"online_preview":[],"owner_username":"x"},
            {"name":"c","online_count":0,"is_public":1,"owner_username":"mina"},
            {"name":"d","is_public":0,"owner_username":"mina"}])");
        // Groups with people inside show the count followed by the preview names, joined by the
        // Persian comma. An empty preview, as in row b, leaves the count alone. An empty public
        // group shows a fixed phrase plus its owner. A private group such as d shows the
        // invite-only line.
        QCOMPARE(HomeModel::subtitleFor(groups[0].toObject().toVariantMap()), QStringLiteral("3 نفر داخل · sara، neda"));
        QCOMPARE(HomeModel::subtitleFor(groups[1].toObject().toVariantMap()), QStringLiteral("1 نفر داخل"));
        QCOMPARE(HomeModel::subtitleFor(groups[2].toObject().toVariantMap()), QStringLiteral("خالی · ساختهی mina"));
        QCOMPARE(HomeModel::subtitleFor(groups[3].toObject().toVariantMap()), QStringLiteral("فقط با کد دعوت"));

        // canDelete allows the user whose name equals owner_username, and once setIsAdmin(true) is
        // called, an administrator may delete any group.
        HomeModel member(m_api.get());
        member.setUsername(QStringLiteral("mina"));
        QVERIFY(member.canDelete(groups[2].toObject().toVariantMap()));
        QVERIFY(!member.canDelete(groups[0].toObject().toVariantMap()));
        member.setIsAdmin(true);
        QVERIFY(member.canDelete(groups[0].toObject().toVariantMap()));
    }

    void emptyLines()
    {
        HomeModel home(m_api.get());
        // With nothing loaded and no search text, the search field is hidden and the empty line
        // invites the user to create a group.
        QVERIFY(!home.searchVisible());
        QCOMPARE(home.emptyText(), QStringLiteral("هنوز گروه عمومیای نیست. یکی بساز!"));
        home.setSearchText(QStringLiteral(" Ali "));
        QVERIFY(home.searchVisible()); // a search that matches nothing keeps its field
        QCOMPARE(home.emptyText(), QStringLiteral("گروهی با « Ali » پیدا نشد"));
    }

    // ---- home model against the service ----

    void loadAndActions()
    {
        // The handler captures list by reference, so reassigning it later changes what
        // /api/groups/public returns.
        QByteArray list = R"([{"id":1,"name":"Alpha","owner_username":"sara"}])";
        m_server->setHandler([&](const FakeService::Request &r) {
            if (r.path == "/api/groups/public")
                return FakeService::json(list);
            // Branch order matters. The private-create match must come before the generic
            // /api/groups branch, and the valid token before the 404 token branch.
            if (r.path == "/api/groups" && r.body.contains("\"is_public\":false"))
                return FakeService::json(R"({"id":5,"invite_token":"K3Y"})");
            if (r.path == "/api/groups")
                return FakeService::json(R"({"id":6,"invite_token":"SHOULD-NOT-SHOW"})");
            if (r.path == "/api/groups/join-by-token" && r.body == R"({"token":"K3Y"})")
                return FakeService::json(R"({"id":5,"name":"Secret"})");
            if (r.path == "/api/groups/join-by-token")
                return FakeService::json(R"({"detail":"Invalid invite token"})", 404);
            if (r.method == "DELETE")
                return FakeService::json(R"({"detail":"Only the owner can delete this group"})", 403);
            return FakeService::json("{}", 404);
        });

        HomeModel home(m_api.get());
        // loading is already true at construction, before _load has run.
        QVERIFY(home.loading());
        await(home._load());
        QVERIFY(!home.loading());
        QCOMPARE(home.groups().size(), 1);

        QSignalSpy created(&home, &HomeModel::created);
        // A blank name trims to empty and sends nothing, so created reaches 1 only through the
        // next call.
        home.createGroup(QStringLiteral("   "), false); // blank: nothing happens
        home.createGroup(QStringLiteral("  Secret "), false);
        QTRY_COMPARE(created.size(), 1);
        // The second argument of created carries the invite code from the response.
        QCOMPARE(created[0][1].toString(), QStringLiteral("K3Y"));
        // The name is sent trimmed, with is_public false.
        QVERIFY(std::any_of(m_server->requests.cbegin(), m_server->requests.cend(), [](const auto &r) {
            return r.path == "/api/groups" && r.body == R"({"name":"Secret","is_public":false})";
        }));
        home.createGroup(QStringLiteral("Open"), true);
        QTRY_COMPARE(created.size(), 2);
        // The service still returns a token for the public group, but the signal carries an empty
        // string.
        QCOMPARE(created[1][1].toString(), QString()); // a public group's code is never shown

        QSignalSpy joined(&home, &HomeModel::joined);
        QSignalSpy joinFailed(&home, &HomeModel::joinFailed);
        // The token is trimmed, so the body matches {"token":"K3Y"} exactly.
        home.joinByToken(QStringLiteral(" K3Y "));
        QTRY_COMPARE(joined.size(), 1);
        QCOMPARE(joined[0][0].toLongLong(), 5);
        QCOMPARE(joined[0][1].toString(), QStringLiteral("Secret"));
        home.joinByToken(QStringLiteral("nope"));
        QTRY_COMPARE(joinFailed.size(), 1);
        // joinFailed carries the service's detail text from the 404.
        QCOMPARE(joinFailed[0][0].toString(), QStringLiteral("Invalid invite token"));

        QSignalSpy deleteFailed(&home, &HomeModel::deleteFailed);
        // deleteGroup sends DELETE to /api/groups/<id>. The 403 reply emits deleteFailed with the
        // detail text.
        home.deleteGroup(1);
        QTRY_COMPARE(deleteFailed.size(), 1);
        QCOMPARE(deleteFailed[0][0].toString(), QStringLiteral("Only the owner can delete this group"));
        QCOMPARE(m_server->requests.last().path, QByteArray("/api/groups/1"));

        // Silent refresh replaces the list; its failures change nothing.
        list = R"([{"id":1,"name":"Alpha"},{"id":2,"name":"Beta"}])";
        await(home._silentRefresh());
        // A successful silent refresh replaces the list outright, going from 1 group to 2.
        QCOMPARE(home.groups().size(), 2);
        m_server->setHandler([](const FakeService::Request &) { return FakeService::json("{}", 500); });
        // A 500 during a silent refresh keeps the 2 groups and never sets loading.
        await(home._silentRefresh());
        QCOMPARE(home.groups().size(), 2);
        QVERIFY(!home.loading());
    }

    void failedLoads()
    {
        m_server->setHandler([](const FakeService::Request &) { return FakeService::json(R"({"detail":"Down for maintenance"})", 503); });
        HomeModel home(m_api.get());
        QSignalSpy failed(&home, &HomeModel::loadFailed);
        // Nothing shown yet: the list area carries the error (and the indicator stops).
        await(home._load());
        // On a first load that fails, the message goes to loadError and loadFailed is not emitted.
        QVERIFY(!home.loading());
        QCOMPARE(home.loadError(), QStringLiteral("Down for maintenance"));
        QCOMPARE(failed.size(), 0);

        // A list on screen stays; the failure is a passing message.
        m_server->setHandler([](const FakeService::Request &) { return FakeService::json(R"([{"id":1}])"); });
        await(home._load());
        // A successful load clears the earlier loadError.
        QVERIFY(home.loadError().isEmpty());
        m_server->setHandler([](const FakeService::Request &) { return FakeService::json("{}", 502); });
        await(home._load());
        QVERIFY(!home.loading());
        QCOMPARE(home.groups().size(), 1);
        // With a list already on screen, a failure emits loadFailed once and keeps the groups. A
        // reply without detail becomes "Request failed (502)".
        QCOMPARE(failed.size(), 1);
        QCOMPARE(failed[0][0].toString(), QStringLiteral("Request failed (502)"));
    }

    // ---- sign-in ----

    void loginFlow()
    {
        // Only the untrimmed password " pw " succeeds, which shows that passwords are sent as
        // typed while usernames are trimmed.
        m_server->setHandler([](const FakeService::Request &r) {
            if (r.path == "/api/login" && r.body.contains("\"password\":\" pw \""))
                return FakeService::json(R"({"token":"T1","username":"Sara","is_admin":1})");
            if (r.path == "/api/login")
                return FakeService::json(R"({"detail":"Invalid username or password"})", 401);
            if (r.path == "/api/me")
                return FakeService::json(R"({"avatar":"data:image/jpeg;base64,AA=="})");
            // Every other path answers {"enabled":false}.
            return FakeService::json(R"({"enabled":false})");
        });
        LoginModel login(m_api.get());
        QSignalSpy signedIn(&login, &LoginModel::signedIn);

        login.login(QStringLiteral("  sara "), QStringLiteral("wrong"));
        // busy is set synchronously as the request starts.
        QVERIFY(login.busy());
        login.login(QStringLiteral("sara"), QStringLiteral("again")); // ignored while busy
        QTRY_VERIFY(!login.busy());
        QCOMPARE(login.errorText(), QStringLiteral("Invalid username or password"));
        // One request reached the service, so the second login while busy sent nothing.
        QCOMPARE(m_server->requests.size(), 1);
        // The username arrives trimmed to "sara".
        QVERIFY(m_server->requests[0].body.startsWith(R"({"username":"sara","password":"wrong")"));

        login.login(QStringLiteral("sara"), QStringLiteral(" pw "));
        QTRY_COMPARE(signedIn.size(), 1);
        QCOMPARE(signedIn[0][0].toString(), QStringLiteral("Sara"));
        QCOMPARE(signedIn[0][1].toBool(), false); // "is_admin": 1 is not an administrator
        QVERIFY(login.errorText().isEmpty());
        // After the token is stored, the avatar fetched from /api/me is stored too.
        QCOMPARE(m_prefs->text(QStringLiteral("session_token")).value_or(QString()), QStringLiteral("T1"));
        QCOMPARE(m_prefs->text(QStringLiteral("session_avatar")).value_or(QString()), QStringLiteral("data:image/jpeg;base64,AA=="));
    }

    void registrationFlow()
    {
        // The first registration succeeds, and every later one gets a 400 with "Username taken".
        int registrations = 0;
        m_server->setHandler([&](const FakeService::Request &r) {
            if (r.path == "/api/registration-status")
                return FakeService::json(R"({"enabled":true})");
            if (r.path == "/api/register")
                return ++registrations == 1 ? FakeService::json("{}") : FakeService::json(R"({"detail":"Username taken"})", 400);
            if (r.path == "/api/login")
                return FakeService::json(R"({"token":"T2","username":"neda","is_admin":false})");
            return FakeService::json("{}");
        });
        LoginModel model(m_api.get());
        // The probe sets registrationOpen from the enabled field of /api/registration-status.
        await(model._probeRegistration());
        QVERIFY(model.registrationOpen());

        QSignalSpy signedIn(&model, &LoginModel::signedIn);
        await(model._register(QStringLiteral(" neda "), QStringLiteral("pw")));
        QCOMPARE(signedIn.size(), 1);
        // requests[0] is the probe. A successful register, sent with the trimmed username, is
        // followed by a login with the same credentials, and that login emits signedIn.
        QCOMPARE(m_server->requests[1].body, QByteArray(R"({"username":"neda","password":"pw"})"));
        QCOMPARE(m_server->requests[1].path, QByteArray("/api/register"));
        QCOMPARE(m_server->requests[2].path, QByteArray("/api/login"));

        await(model._register(QStringLiteral("neda"), QStringLiteral("pw")));
        QCOMPARE(model.errorText(), QStringLiteral("Username taken"));
        // A failed register shows the detail text and does not sign in.
        QCOMPARE(signedIn.size(), 1);

        // A failing probe leaves registration closed.
        m_server->setHandler([](const FakeService::Request &) { return FakeService::json("{}", 500); });
        LoginModel closed(m_api.get());
        await(closed._probeRegistration());
        // A probe that fails with 500 leaves registration closed.
        QVERIFY(!closed.registrationOpen());
    }

    // ---- colour picker ----

    void hexParsing_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<QString>("rgb"); // empty: ignored
        // Any number of leading hashes and surrounding blanks are dropped, and only 3 or 6 hex
        // digits are accepted. Each of three digits is doubled, so "f0a" gives "#FF00AA". Output
        // is upper-case with one hash. Eight digits with alpha are rejected.
        QTest::newRow("six digits") << "#1e90ff" << "#1E90FF";
        QTest::newRow("no hash, blanks") << "  1E90FF " << "#1E90FF";
        QTest::newRow("three digits") << "f0a" << "#FF00AA";
        QTest::newRow("abc") << "abc" << "#AABBCC";
        QTest::newRow("several hashes") << "##abc" << "#AABBCC";
        QTest::newRow("five digits") << "#12345" << "";
        QTest::newRow("not hex") << "#12345g" << "";
        QTest::newRow("eight digits") << "#FF1E90FF" << "";
    }

    void hexParsing()
    {
        QFETCH(QString, text);
        QFETCH(QString, rgb);
        const auto parsed = ColorPickerModel::parseHex(text);
        QCOMPARE(parsed.has_value(), !rgb.isEmpty());
        if (parsed) {
            QCOMPARE(ColorPickerModel::toHex(*parsed), rgb);
            // Parsed colours are always opaque.
            QCOMPARE(parsed->alpha(), 255);
        }
    }

    void pickerEditing()
    {
        ColorPickerModel picker;
        QSignalSpy reported(&picker, &ColorPickerModel::colorChanged);
        // 0x80336699 is ARGB with alpha 0x80. hexText drops the alpha, and setInitialColor emits
        // no colorChanged.
        picker.setInitialColor(QColor::fromRgba(0x80336699)); // translucent
        QCOMPARE(picker.hexText(), QStringLiteral("#336699"));
        QCOMPARE(reported.size(), 0);

        // Panel and bar keep alpha; the field is rewritten in upper case.
        picker.pickHue(50, 100); // 180 degrees
        // pickHue keeps the existing alpha. Hue is 50 of 100 across 360 degrees, which gives 180.
        QCOMPARE(picker.color().alpha(), 0x80);
        QCOMPARE(picker.hue(), 180.0);
        // x 200 is clamped to the width 100, giving saturation 1, and y -10 is clamped to the top,
        // giving value 1. Hue 180 at full saturation and value is #00FFFF.
        picker.pickSaturationValue(200, -10, 100, 50); // clamped to the panel
        QCOMPARE(picker.saturation(), 1.0);
        QCOMPARE(picker.value(), 1.0);
        QCOMPARE(picker.hexText(), QStringLiteral("#00FFFF"));
        // Each of the two picks emitted once.
        QCOMPARE(reported.size(), 2);

        // Typing applies after the sixth digit and keeps the text as typed; it is opaque.
        picker.setHexText(QStringLiteral("#1e90f"));
        // Five digits are not yet a colour, so nothing is emitted.
        QCOMPARE(reported.size(), 2);
        picker.setHexText(QStringLiteral("#1e90ff"));
        QCOMPARE(reported.size(), 3);
        // The typed colour is opaque even though the previous colour had alpha 0x80.
        QCOMPARE(reported.last()[0].value<QColor>().rgba(), 0xFF1E90FFu);
        QCOMPARE(picker.hexText(), QStringLiteral("#1e90ff"));
        picker.pickHue(0, 100);
        // A pick rewrites the field from the colour in upper case, replacing the text as typed.
        // This pick is the fourth emission.
        QCOMPARE(picker.hexText().toUpper(), picker.hexText());

        // Three digits apply only on Enter.
        picker.setHexText(QStringLiteral("abc"));
        // While typing, three digits do not apply, so the count stays at 4.
        QCOMPARE(reported.size(), 4);
        picker.submitHex();
        QCOMPARE(reported.size(), 5);
        // submitHex applies the three-digit form, expanded to #AABBCC and opaque.
        QCOMPARE(reported.last()[0].value<QColor>().rgba(), 0xFFAABBCCu);

        // A grey keeps hue 0 instead of QColor's "undefined".
        picker.setInitialColor(QColor(128, 128, 128));
        // QColor reports hue -1 for greys, and the model keeps 0 instead.
        QCOMPARE(picker.hue(), 0.0);
        QCOMPARE(picker.saturation(), 0.0);
    }
};

// The models need no widgets, so a GUI-less main is enough.
QTEST_GUILESS_MAIN(TstLobby)
#include "tst_lobby.moc"
