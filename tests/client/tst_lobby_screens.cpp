// The sign-in, registration and home screens in the real frame, against an in-process
// HTTPS service.
#include "app_config.h"
#include "preferences.h"
#include "support/fake_service.h"
#include "support/prefs_files.h"
#include "support/quick_frame.h"
#include "support/test_tls.h"

#include <QApplication>
#include <QQmlExtensionPlugin>
#include <QQuickStyle>
#include <QTemporaryDir>
#include <QTest>
#include <QCoroQml>

// Imports the statically linked QML plugin, so the frame can load the application's QML types.
Q_IMPORT_QML_PLUGIN(QuavelPlugin)

class TstLobbyScreens : public QObject
{
    Q_OBJECT

private:
    TestTls m_tls;
    std::unique_ptr<FakeService> m_server;
    PrefsFiles m_prefsFiles;
    std::unique_ptr<Preferences> m_prefs;
    QuickFrame m_frame;
    // The handler reads these three fields at request time. init resets them, and each test sets
    // its scenario before opening the frame.
    bool m_registrationOpen = false;
    QByteArray m_groups = "[]";
    bool m_adminLogin = false;

    // Waits until the item is shown, on screen, and the navigation has settled.
    QQuickItem *waitFor(const QString &name)
    {
        QQuickItem *item = nullptr;
        QObject *stack = m_frame.window()->findChild<QObject *>(QStringLiteral("navigation"));
        // Polls for up to 10000 ms. item is reassigned on every pass, so the pointer returned is
        // the last one found. The navigation stack's busy property must be false, so a transition
        // is never mid-way.
        const bool shown = QTest::qWaitFor(
            [&] {
                return (item = m_frame.find(name)) && QuickFrame::onScreen(item) && !stack->property("busy").toBool();
            },
            10000);
        // Returns null on timeout, and callers check it with QVERIFY.
        return shown ? item : nullptr;
    }
    bool popupOpen(const char *name)
    {
        QObject *popup = m_frame.window()->findChild<QObject *>(QLatin1String(name));
        // A popup that is missing counts as not open.
        return popup && popup->property("opened").toBool();
    }
    int listCount()
    {
        QQuickItem *list = m_frame.find(QStringLiteral("groupList"));
        // -1 tells "no list on screen" apart from an empty list.
        return list ? list->property("count").toInt() : -1;
    }

    // Gives an empty string when no item has that name.
    QString textOf(const QString &name) { return m_frame.find(name) ? m_frame.find(name)->property("text").toString() : QString(); }

    void signIn(const QString &username, const QString &password)
    {
        QQuickItem *user = waitFor(QStringLiteral("usernameField"));
        QVERIFY(user);
        QuickFrame::type(user, username);
        QuickFrame::type(waitFor(QStringLiteral("passwordField")), password);
        QuickFrame::click(waitFor(QStringLiteral("enterButton")));
    }

    void signedInAs(const char *username, bool admin)
    {
        // Writes the session keys before the frame opens, so the app starts signed in without
        // going through the login screen.
        m_prefs->setText(QStringLiteral("session_token"), QStringLiteral("tok"));
        m_prefs->setText(QStringLiteral("session_username"), QString::fromLatin1(username));
        m_prefs->setBoolean(QStringLiteral("session_is_admin"), admin);
    }

private slots:
    void initTestCase()
    {
        m_server = FakeService::startTrusted(m_tls);
        QVERIFY2(m_server, qPrintable(m_tls.error()));
        // Login succeeds only with the password "secret", and reports administrator rights
        // according to m_adminLogin.
        m_server->setHandler([this](const FakeService::Request &r) {
            if (r.path == "/api/registration-status")
                return FakeService::json(m_registrationOpen ? R"({"enabled":true})" : R"({"enabled":false})");
            if (r.path == "/api/login" && r.body.contains("\"password\":\"secret\""))
                return FakeService::json(m_adminLogin ? R"({"token":"T","username":"sara","is_admin":true})"
                                                      : R"({"token":"T","username":"sara","is_admin":false})");
            if (r.path == "/api/login")
                return FakeService::json(R"({"detail":"Invalid username or password"})", 401);
            if (r.path == "/api/register")
                return FakeService::json("{}");
            if (r.path == "/api/groups/public")
                return FakeService::json(m_groups);
            if (r.path == "/api/groups")
                return FakeService::json(R"({"id":9,"invite_token":"INV-42"})");
            if (r.method == "DELETE")
                return FakeService::json("{}");
            return FakeService::json("{}");
        });
        // The style must be set before any QML is loaded.
        QQuickStyle::setStyle(QStringLiteral("Basic"));
        // Registers QCoro's QML types so the screens can use coroutine results from QML.
        QCoro::Qml::registerTypes();
    }

    void init()
    {
        m_server->requests.clear();
        m_registrationOpen = false;
        m_adminLogin = false;
        m_groups = "[]";
        // Fresh preferences keep one test's stored session from carrying into the next.
        m_prefs = m_prefsFiles.next();
    }

    void cleanup() { m_frame.close(); }

    void loginFailureThenSuccessReplacesTheRoute()
    {
        QVERIFY(m_frame.open(*m_prefs, m_server->port()));
        // The leading blanks in the username exercise trimming in the real screen.
        signIn(QStringLiteral("  sara"), QStringLiteral("wrong"));
        QTRY_COMPARE(textOf(QStringLiteral("errorText")), QStringLiteral("Invalid username or password"));

        QQuickItem *password = waitFor(QStringLiteral("passwordField"));
        // The field still holds "wrong", so it is emptied before the new password is typed.
        password->setProperty("text", QString());
        QuickFrame::type(password, QStringLiteral("secret"));
        QuickFrame::click(waitFor(QStringLiteral("enterButton")));
        QVERIFY(waitFor(QStringLiteral("homeScreen")));
        QCOMPARE(m_frame.depth(), 1); // the login route is gone
        QTRY_VERIFY(!m_frame.find(QStringLiteral("loginScreen")));
        QVERIFY(!m_frame.find(QStringLiteral("adminButton")));
        // The token from the login reply is stored in the preferences the frame was opened with.
        QCOMPARE(m_prefs->text(QStringLiteral("session_token")).value_or(QString()), QStringLiteral("T"));
    }

    void closedRegistrationOpensTheAccountSheet()
    {
        QVERIFY(m_frame.open(*m_prefs, m_server->port()));
        QQuickItem *link = waitFor(QStringLiteral("accountLink"));
        // With registration closed, the link text changes once the probe answers, so QTRY waits
        // for it.
        QTRY_COMPARE(link->property("contentItem").value<QQuickItem *>()->property("text").toString(),
                     QStringLiteral("حساب نداری؟ برای ساخت حساب کلیک کن"));
        QuickFrame::click(link);
        QTRY_VERIFY(popupOpen("premiumSheet"));
        // The sheet opens over the login route, so nothing is pushed and depth stays 1.
        QCOMPARE(m_frame.depth(), 1);
    }

    void registrationKeepsLoginBeneath()
    {
        m_registrationOpen = true;
        QVERIFY(m_frame.open(*m_prefs, m_server->port()));
        QQuickItem *link = waitFor(QStringLiteral("accountLink"));
        QTRY_COMPARE(link->property("contentItem").value<QQuickItem *>()->property("text").toString(),
                     QStringLiteral("New here? Create an account"));
        QuickFrame::click(link);
        QQuickItem *registerScreen = waitFor(QStringLiteral("registerScreen"));
        QVERIFY(registerScreen);
        // Looks inside registerScreen, because the login screen kept beneath it has fields with
        // the same names.
        QuickFrame::type(QuickFrame::findIn(registerScreen, QStringLiteral("usernameField")), QStringLiteral("sara"));
        QuickFrame::type(QuickFrame::findIn(registerScreen, QStringLiteral("passwordField")), QStringLiteral("secret"));
        QuickFrame::click(QuickFrame::findIn(registerScreen, QStringLiteral("createButton")));
        QVERIFY(waitFor(QStringLiteral("homeScreen")));
        QCOMPARE(m_frame.depth(), 2); // the first route (with the login screen) stays beneath
    }

    void homeForAnAdministrator()
    {
        signedInAs("sara", true);
        // "Mine" is owned by the signed-in user, and "Theirs" is private with two people inside.
        m_groups = R"([{"id":1,"name":"Mine","owner_username":"sara","is_public":true},
                       {"id":2,"name":"Theirs","owner_username":"mina","is_public":0,"online_count":2,"online_preview":["mina","ali"]}])";
        QVERIFY(m_frame.open(*m_prefs, m_server->port()));
        QVERIFY(waitFor(QStringLiteral("homeScreen")));
        // The admin button comes from session_is_admin set by signedInAs.
        QVERIFY(waitFor(QStringLiteral("adminButton")));
        QTRY_COMPARE(listCount(), 2);

        // Delete asks first; nothing is deleted until the red button.
        QQuickItem *del = waitFor(QStringLiteral("deleteButton"));
        QVERIFY(del);
        QuickFrame::click(del);
        QQuickItem *confirm = waitFor(QStringLiteral("deleteConfirm"));
        QVERIFY(confirm);
        // The first click only opens the confirmation, so no DELETE has reached the service yet.
        QVERIFY(std::none_of(m_server->requests.cbegin(), m_server->requests.cend(),
                             [](const auto &r) { return r.method == "DELETE"; }));
        QuickFrame::click(confirm);
        // Confirming sends DELETE for group 1.
        QTRY_VERIFY(std::any_of(m_server->requests.cbegin(), m_server->requests.cend(),
                                [](const auto &r) { return r.method == "DELETE" && r.path == "/api/groups/1"; }));

        // Creating a private group shows its invite code.
        QuickFrame::click(waitFor(QStringLiteral("newGroupButton")));
        QuickFrame::type(waitFor(QStringLiteral("groupNameField")), QStringLiteral("Secret"));
        // One click on the public switch makes the new group private, which is the case that gets
        // an invite code.
        QuickFrame::click(waitFor(QStringLiteral("publicSwitch")));
        QuickFrame::click(waitFor(QStringLiteral("createButton")));
        QQuickItem *code = waitFor(QStringLiteral("inviteToken"));
        QVERIFY(code);
        // The code shown is the invite_token from the create reply.
        QCOMPARE(code->property("text").toString(), QStringLiteral("INV-42"));
    }

    void homeForAMember()
    {
        signedInAs("mina", false);
        m_groups = R"([{"id":1,"name":"Mine","owner_username":"sara"}])";
        QVERIFY(m_frame.open(*m_prefs, m_server->port()));
        QVERIFY(waitFor(QStringLiteral("homeScreen")));
        QTRY_COMPARE(listCount(), 1);
        QVERIFY(!m_frame.find(QStringLiteral("adminButton")));
        QVERIFY(!m_frame.find(QStringLiteral("deleteButton"))); // not the owner

        // Empty list: no search field, and the inviting line.
        m_groups = "[]";
        // The handler now returns [], so the refresh empties the list.
        QQuickItem *refresh = waitFor(QStringLiteral("refreshButton"));
        QVERIFY(refresh);
        QuickFrame::click(refresh);
        QTRY_COMPARE(textOf(QStringLiteral("emptyText")), QStringLiteral("هنوز گروه عمومیای نیست. یکی بساز!"));
        // With an empty list and no search text, the search field is not shown at all.
        QVERIFY(!m_frame.find(QStringLiteral("searchField")));
    }
};

int main(int argc, char *argv[])
{
    // A full QApplication hosts the QML window.
    QApplication app(argc, argv);
    TstLobbyScreens test;
    return QTest::qExec(&test, argc, argv);
}
#include "tst_lobby_screens.moc"
