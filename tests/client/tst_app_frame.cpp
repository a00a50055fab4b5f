// The application frame in a real (offscreen) window: where the first route lands, and
// the connection-error view's own behaviour.
#include "app_config.h"
#include "app_theme.h"
#include "fonts.h"
#include "preferences.h"
#include "quavel_app.h"
#include "support/fake_service.h"
#include "support/prefs_files.h"
#include "support/quick_frame.h"
#include "support/test_tls.h"

#include <QApplication>
#include <QQmlApplicationEngine>
#include <QQmlComponent>
#include <QQmlExtensionPlugin>
#include <QQuickItem>
#include <QQuickStyle>
#include <QQuickWindow>
#include <QTcpServer>
#include <QTemporaryDir>
#include <QTest>
#include <QCoroQml>

// Imports the QML plugin linked into this binary so that import Quavel resolves in the engines
// QuickFrame and createView use.
Q_IMPORT_QML_PLUGIN(QuavelPlugin)

namespace {
// Short local names for the static helpers of QuickFrame.
QQuickItem *findItem(QQuickItem *root, const QString &name) { return QuickFrame::findIn(root, name); }
bool onScreen(QQuickItem *item) { return QuickFrame::onScreen(item); }
void click(QQuickItem *item) { QuickFrame::click(item); }
} // namespace

class TstAppFrame : public QObject
{
    Q_OBJECT

private:
    TestTls m_tls;
    std::unique_ptr<FakeService> m_server;
    PrefsFiles m_prefsFiles;
    std::unique_ptr<Preferences> m_prefs;
    QuickFrame m_frame;

    QQuickWindow *openFrame(quint16 port) { return m_frame.open(*m_prefs, port); }

    // Builds a standalone view from QML text in the frame's engine with the two imports prefixed,
    // then lays it over the window content at the window's size with z 100 so it covers the routed
    // pages and receives the clicks. A frame must be open; on compile errors they are logged and
    // null is returned, and the caller deletes the item.
    QQuickItem *createView(const QByteArray &qml)
    {
        QQmlComponent component(m_frame.engine());
        component.setData("import QtQuick\nimport Quavel\n" + qml, QUrl());
        auto *item = qobject_cast<QQuickItem *>(component.create());
        if (!item) {
            qWarning() << component.errors();
            return nullptr;
        }
        auto *window = qobject_cast<QQuickWindow *>(m_frame.window());
        item->setParentItem(window->contentItem());
        item->setSize(window->size());
        item->setZ(100);
        return item;
    }

private slots:
    void initTestCase()
    {
        // Same arrangement as the API tests: the CA made by m_tls backs the shared service for
        // every test.
        m_server = FakeService::startTrusted(m_tls);
        QVERIFY2(m_server, qPrintable(m_tls.error()));
        // The style is set and QCoro's QML types registered before any QML is loaded, so every
        // frame opened later uses them.
        QQuickStyle::setStyle(QStringLiteral("Basic"));
        QCoro::Qml::registerTypes();
    }

    void init()
    {
        m_server->requests.clear();
        m_prefs = m_prefsFiles.next();
    }

    // Closing after each test frees the app and window, so each test starts from a frame it opens
    // itself.
    void cleanup() { m_frame.close(); }

    void landsOnErrorViewWhenNothingListens()
    {
        QTcpServer probe;
        QVERIFY(probe.listen(QHostAddress::LocalHost));
        const quint16 port = probe.serverPort();
        // A port taken from a closed listener refuses connections, so the start sequence fails and
        // routes to the error view.
        probe.close();

        QQuickWindow *window = openFrame(port);
        QVERIFY(window);
        QCOMPARE(window->title(), QStringLiteral("Quavel"));
        // Title and sizes are checked at once after open; the error screen arrives later, so QTRY
        // polls for it.
        QCOMPARE(window->minimumSize(), QSize(420, 560));
        QCOMPARE(window->size(), QSize(1100, 720));
        QTRY_VERIFY(findItem(window->contentItem(), QStringLiteral("connectionErrorScreen")));
        QVERIFY(findItem(window->contentItem(), QStringLiteral("detailsButton")));

        // Retry runs the whole sequence again and, with nothing listening, lands here again.
        auto *retry = findItem(window->contentItem(), QStringLiteral("retryButton"));
        QVERIFY(retry);
        // Retry is disabled while an attempt is busy, so the wait for enabled keeps the click from
        // being ignored.
        QTRY_VERIFY(retry->isEnabled());
        click(retry);
        QTRY_VERIFY(findItem(window->contentItem(), QStringLiteral("connectionErrorScreen")));
    }

    void landsOnHomeOrLogin()
    {
        // The three routes the start sequence is answered on; with no stored token it ends on the
        // login screen.
        m_server->setRoutes({{"/api/registration-status", FakeService::json(R"({"enabled":true})")},
                             {"/api/groups/public", FakeService::json("[]")},
                             {"/api/me", FakeService::json("{}")}});
        QQuickWindow *window = openFrame(m_server->port());
        QVERIFY(window);
        QTRY_VERIFY(findItem(window->contentItem(), QStringLiteral("loginScreen")));

        // With a token and username stored, the next open restores the session and lands on home,
        // which shows the stored username.
        m_prefs->setText(QStringLiteral("session_token"), QStringLiteral("t"));
        m_prefs->setText(QStringLiteral("session_username"), QStringLiteral("sara"));
        // open closes the previous frame first, so the same QuickFrame is reused for the second
        // start.
        window = openFrame(m_server->port());
        QVERIFY(window);
        QTRY_VERIFY(findItem(window->contentItem(), QStringLiteral("homeScreen")));
        QCOMPARE(findItem(window->contentItem(), QStringLiteral("homeScreen"))->property("username").toString(),
                 QStringLiteral("sara"));
    }

    void errorViewDetailsAndBusyRetry()
    {
        QTcpServer probe;
        QVERIFY(probe.listen(QHostAddress::LocalHost));
        // The listener stays open, so connections are accepted but nothing replies; the checks
        // below work on standalone error views, not the routed one.
        QVERIFY(openFrame(probe.serverPort()));

        // Without an error text there is no details button.
        QQuickItem *plain = createView("ConnectionErrorScreen { errorText: \"\" }");
        QVERIFY(plain);
        QVERIFY(!findItem(plain, QStringLiteral("detailsButton")));
        // Deleted at once so it no longer covers the window for the next view.
        delete plain;

        // A retry action whose task has not finished yet, then finishes when told.
        QQuickItem *view = createView(
            "ConnectionErrorScreen {\n"
            "  property int calls: 0\n"
            "  property var pending: null\n"
            "  errorText: \"TLS handshake failed\"\n"
            "  retryAction: function () { calls++; return { then: function (done) { pending = done } } }\n"
            "}");
        QVERIFY(view);
        QVERIFY(QTest::qWaitForWindowExposed(view->window()));
        // When the environment variable named here is set, a screenshot of the window is saved to
        // the path it holds.
        if (qEnvironmentVariableIsSet("QUAVEL_SHOT")) view->window()->grabWindow().save(qEnvironmentVariable("QUAVEL_SHOT"));

        auto *details = findItem(view, QStringLiteral("detailsButton"));
        QVERIFY(details);
        // The label is read from the text of the button's contentItem, the text actually shown.
        auto detailsLabel = [&] { return details->property("contentItem").value<QQuickItem *>()->property("text").toString(); };
        QCOMPARE(detailsLabel(), QStringLiteral("جزئیات فنی"));
        QVERIFY(!findItem(view, QStringLiteral("detailsBox")));
        // Clicks land on the item's centre, so it must be inside the window first; opening the
        // details box can move the button, hence the second wait below.
        QTRY_VERIFY(onScreen(details));
        click(details);
        QTRY_COMPARE(detailsLabel(), QStringLiteral("بستن جزئیات فنی"));
        QVERIFY(findItem(view, QStringLiteral("detailsBox")));
        QTRY_VERIFY(onScreen(details));
        click(details);
        QTRY_COMPARE(detailsLabel(), QStringLiteral("جزئیات فنی"));
        QVERIFY(!findItem(view, QStringLiteral("detailsBox")));

        auto *retry = findItem(view, QStringLiteral("retryButton"));
        auto *label = findItem(view, QStringLiteral("retryLabel"));
        QTRY_VERIFY(onScreen(retry));
        click(retry);
        // The retry action returns a thenable that stores its callback in pending instead of
        // calling it, so the view stays busy until that callback runs.
        QTRY_COMPARE(label->property("text").toString(), QStringLiteral("در حال تلاش…"));
        QVERIFY(!retry->isEnabled());
        click(retry); // ignored while busy
        // calls is still 1, so the second click never reached the retry action.
        QCOMPARE(view->property("calls").toInt(), 1);

        QJSValue done = view->property("pending").value<QJSValue>();
        QVERIFY(done.isCallable());
        // Calling the stored callback completes the pending task: the label switches back and the
        // button is enabled again.
        done.call();
        QTRY_COMPARE(label->property("text").toString(), QStringLiteral("تلاش دوباره"));
        QVERIFY(retry->isEnabled());
        delete view;
    }

    void navigationAndMessages()
    {
        QTcpServer probe;
        QVERIFY(probe.listen(QHostAddress::LocalHost));
        QQuickWindow *window = openFrame(probe.serverPort());
        QVERIFY(window);
        // Found through the QObject tree, so it does not have to be visible.
        auto *stack = window->findChild<QQuickItem *>(QStringLiteral("navigation"));
        QVERIFY(stack);

        // A QML helper object that forwards to Nav's push, replace, resetTo, pop and showMessage,
        // so C++ can call them by name through QMetaObject.
        QQmlComponent probeView(m_frame.engine());
        probeView.setData("import QtQuick\n"
                          "import Quavel\n"
                          "QtObject {\n"
                          "  property Component page: Component { Item { objectName: \"pushed\"; property string tag } }\n"
                          "  function push(tag) { return Nav.push(page, { tag: tag }) }\n"
                          "  function replace(tag) { return Nav.replace(page, { tag: tag }) }\n"
                          "  function resetTo(tag) { return Nav.resetTo(page, { tag: tag }) }\n"
                          "  function pop() { return Nav.pop() }\n"
                          "  function message(text, ms) { Nav.showMessage(text, ms) }\n"
                          "}",
                          QUrl());
        std::unique_ptr<QObject> nav(probeView.create());
        QVERIFY2(nav, qPrintable(probeView.errorString()));
        auto depth = [&] { return stack->property("depth").toInt(); };
        auto currentTag = [&] { return stack->property("currentItem").value<QQuickItem *>()->property("tag").toString(); };

        // Depth starts at 1 with the frame's first route; two pushes make 3, replace swaps the top
        // without changing depth, and pop returns to the page tagged a.
        QCOMPARE(depth(), 1);
        QMetaObject::invokeMethod(nav.get(), "push", Q_ARG(QVariant, QStringLiteral("a")));
        QMetaObject::invokeMethod(nav.get(), "push", Q_ARG(QVariant, QStringLiteral("b")));
        QCOMPARE(depth(), 3);
        QMetaObject::invokeMethod(nav.get(), "replace", Q_ARG(QVariant, QStringLiteral("c")));
        QCOMPARE(depth(), 3);
        QCOMPARE(currentTag(), QStringLiteral("c"));
        QMetaObject::invokeMethod(nav.get(), "pop");
        QCOMPARE(currentTag(), QStringLiteral("a"));
        // Unlike the earlier steps, the reset is polled with QTRY_COMPARE before depth 1 and the
        // new tag are checked.
        QMetaObject::invokeMethod(nav.get(), "resetTo", Q_ARG(QVariant, QStringLiteral("login")));
        QTRY_COMPARE(depth(), 1);
        QCOMPARE(currentTag(), QStringLiteral("login"));
        QMetaObject::invokeMethod(nav.get(), "pop"); // the last route is never popped
        QCOMPARE(depth(), 1);

        // A message shows, a newer one replaces it, and it goes away after its duration.
        auto *bar = window->findChild<QObject *>(QStringLiteral("messageBar"));
        QVERIFY(bar);
        // The first message lasts 60 seconds, so it is still open when the second replaces its
        // text; that 300 ms message must then close within the 5 second wait.
        QMetaObject::invokeMethod(nav.get(), "message", Q_ARG(QVariant, QStringLiteral("اول")), Q_ARG(QVariant, 60000));
        QTRY_VERIFY(bar->property("opened").toBool());
        QMetaObject::invokeMethod(nav.get(), "message", Q_ARG(QVariant, QStringLiteral("گروه ساخته شد")), Q_ARG(QVariant, 300));
        QCOMPARE(bar->property("text").toString(), QStringLiteral("گروه ساخته شد"));
        QTRY_VERIFY_WITH_TIMEOUT(!bar->property("visible").toBool(), 5000);
    }
};

int main(int argc, char *argv[])
{
    // A GUI application object is needed here because the frame creates real windows.
    QApplication app(argc, argv);
    TstAppFrame test;
    return QTest::qExec(&test, argc, argv);
}
#include "tst_app_frame.moc"
