/*
 * Builds the application under test inside a real Qt Quick window and drives it the way a user
 * would. open tears down any earlier frame, creates the app object for a service address, gives
 * its theme the bundled fonts, then loads the main QML file and waits until its first root object,
 * which must be a window, is exposed; any step that fails yields null. find and findIn walk the
 * visible item tree depth-first by object name, while click and type send synthetic mouse and key
 * events to an item's window. close releases the engine before the app, and the destructor runs
 * it.
 */
#include "quick_frame.h"

#include "app_theme.h"
#include "fonts.h"
#include "preferences.h"
#include "quavel_app.h"

#include <QCoreApplication>
#include <QKeyEvent>
#include <QTest>

QuickFrame::QuickFrame() = default;

QuickFrame::~QuickFrame()
{
    close();
}

void QuickFrame::close()
{
    // The engine goes first, then the app; m_window is only cleared, since the window is a root
    // object the engine created and deletes with itself.
    m_engine.reset();
    m_app.reset();
    m_window = nullptr;
}

QQuickWindow *QuickFrame::open(Preferences &prefs, quint16 port)
{
    return open(prefs, QUrl(QStringLiteral("https://localhost:%1").arg(port)));
}

QQuickWindow *QuickFrame::open(Preferences &prefs, const QUrl &serviceBase)
{
    // Closing first means a second open on the same frame replaces the previous app and window
    // instead of keeping both alive, as landsOnHomeOrLogin relies on.
    close();
    m_app = std::make_unique<QuavelApp>(prefs, serviceBase);
    const BundledFonts fonts = BundledFonts::registerAll();
    m_app->theme()->setFontFamilies(fonts.text, fonts.icons);
    m_engine = std::make_unique<QQmlApplicationEngine>();
    m_engine->addImportPath(QStringLiteral("qrc:/"));
    m_engine->load(QUrl(QStringLiteral("qrc:/Quavel/Main.qml")));
    // A QML load error leaves no root objects; null is returned and the new app stays allocated
    // until the next close.
    if (m_engine->rootObjects().isEmpty())
        return nullptr;
    m_window = qobject_cast<QQuickWindow *>(m_engine->rootObjects().constFirst());
    if (!m_window)
        return nullptr;
    m_window->show();
    if (!QTest::qWaitForWindowExposed(m_window))
        return nullptr;
    return m_window;
}

QQuickItem *QuickFrame::find(const QString &name) const
{
    if (!m_window)
        return nullptr;
    // From the window's root item: popups (dialogs, sheets, the message bar) live in the
    // overlay beside the content item.
    QQuickItem *root = m_window->contentItem();
    return findIn(root->parentItem() ? root->parentItem() : root, name);
}

QQuickItem *QuickFrame::findIn(QQuickItem *root, const QString &name)
{
    // An invisible item ends the search for its whole subtree, so hidden pages and closed popups
    // are never matched even when a child carries the name.
    if (!root || !root->isVisible())
        return nullptr;
    if (root->objectName() == name)
        return root;
    const auto children = root->childItems();
    for (QQuickItem *child : children) {
        if (QQuickItem *found = findIn(child, name))
            return found;
    }
    return nullptr;
}

int QuickFrame::depth() const
{
    // Looked up through the QObject tree, not findIn, so the stack is found whether visible or
    // not; -1 means no item has that name.
    auto *stack = m_window->findChild<QQuickItem *>(QStringLiteral("navigation"));
    return stack ? stack->property("depth").toInt() : -1;
}

bool QuickFrame::onScreen(QQuickItem *item)
{
    const QPointF centre = item->mapToScene(QPointF(item->width() / 2, item->height() / 2));
    // Only the centre point is tested against the window rectangle in scene coordinates, so an
    // item partly off screen still counts when its centre is inside.
    return QRectF(QPointF(0, 0), item->window()->size()).contains(centre);
}

void QuickFrame::click(QQuickItem *item)
{
    const QPointF centre = item->mapToScene(QPointF(item->width() / 2, item->height() / 2));
    QTest::mouseClick(item->window(), Qt::LeftButton, Qt::NoModifier, centre.toPoint());
}

void QuickFrame::type(QQuickItem *field, const QString &text)
{
    field->forceActiveFocus();
    // Each character goes as its own press and release pair with Qt::Key_unknown and the character
    // as event text, sent synchronously to the window, which delivers it to the field focused
    // above.
    for (const QChar c : text) {
        QKeyEvent press(QEvent::KeyPress, Qt::Key_unknown, Qt::NoModifier, QString(c));
        QKeyEvent release(QEvent::KeyRelease, Qt::Key_unknown, Qt::NoModifier, QString(c));
        QCoreApplication::sendEvent(field->window(), &press);
        QCoreApplication::sendEvent(field->window(), &release);
    }
}
