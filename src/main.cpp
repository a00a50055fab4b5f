// The entry: prepares the toolkit, the root services and the window, in this order.
#include "app_config.h"
#include "app_theme.h"
#include "fonts.h"
#include "preferences.h"
#include "quavel_app.h"
#include "tray_service.h"

#include <QApplication>
#include <QFont>
#include <QLocale>
#include <QQmlApplicationEngine>
#include <QQmlExtensionPlugin>
#include <QQuickStyle>
#include <QQuickWindow>
#include <QScreen>
#include <QCoroQml>

Q_IMPORT_QML_PLUGIN(QuavelPlugin)

int main(int argc, char *argv[])
{
    // 1. The toolkit. A QApplication (not a QGuiApplication): the tray menu is a widget.
    QApplication app(argc, argv);
    QApplication::setOrganizationName(QStringLiteral("Quavel"));
    QApplication::setApplicationName(QStringLiteral("Quavel"));
    QApplication::setApplicationVersion(QStringLiteral(QUAVEL_VERSION));
    // Closing the window hides it; the call lives on until the tray's quit.
    QApplication::setQuitOnLastWindowClosed(false);
    // English (United States) is the only locale: numbers computed into texts keep ASCII
    // digits even on a Persian system.
    QLocale::setDefault(QLocale(QLocale::English, QLocale::UnitedStates));
    QQuickStyle::setStyle(QStringLiteral("Basic"));
    QCoro::Qml::registerTypes();

    const AppConfig &config = AppConfig::current();
    QString trustError;
    if (!config.installTrust(&trustError))
        qWarning("QUAVEL %s", qPrintable(trustError));

    Preferences prefs(config.prefsPath);

    // 2. The app lock settings are created and loaded here, before the first frame, so
    //    that frame already knows whether to show the lock view.

    QuavelApp root(prefs, config.restBase());
    const BundledFonts fonts = BundledFonts::registerAll();
    root.theme()->setFontFamilies(fonts.text, fonts.icons);
    if (!fonts.text.isEmpty())
        QApplication::setFont(QFont(fonts.text));

    // 3. The window, with its options applied before it is first shown.
    QQmlApplicationEngine engine;
    // The module's QML files are compiled into the program under qrc:/Quavel.
    engine.addImportPath(QStringLiteral("qrc:/"));
    engine.load(QUrl(QStringLiteral("qrc:/Quavel/Main.qml")));
    if (engine.rootObjects().isEmpty())
        return 1;
    auto *window = qobject_cast<QQuickWindow *>(engine.rootObjects().constFirst());
    if (!window)
        return 1;
    window->setTitle(QStringLiteral("Quavel"));
    window->setMinimumSize(QSize(420, 560));
    window->resize(1100, 720);
    if (QScreen *screen = window->screen()) {
        const QRect area = screen->availableGeometry();
        window->setPosition(area.center() - QPoint(window->width() / 2, window->height() / 2));
    }
    window->show();
    window->requestActivate();

    // 4. The tray icon, its menu and the close interception.
    TrayService::instance()->init(window);

    return app.exec();
}
