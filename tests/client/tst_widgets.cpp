// Shared widgets in the real frame: the colour picker sheet and the page background.
// With QUAVEL_SHOT_DIR set, screenshots of what was shown are saved there.
#include "app_theme.h"
#include "preferences.h"
#include "quavel_app.h"
#include "support/quick_frame.h"

#include <QApplication>
#include <QFile>
#include <QQmlComponent>
#include <QQmlExtensionPlugin>
#include <QQuickStyle>
#include <QTcpServer>
#include <QTemporaryDir>
#include <QTest>
#include <QCoroQml>

Q_IMPORT_QML_PLUGIN(QuavelPlugin)

class TstWidgets : public QObject
{
    Q_OBJECT

private:
    QTemporaryDir m_dir;
    std::unique_ptr<Preferences> m_prefs;
    QuickFrame m_frame;

    // Compiles the snippet with the frame's own engine after prefixing the QtQuick and Quavel
    // imports, and returns null after logging the errors if it fails. The caller owns the result,
    // which each test holds in a unique_ptr.
    QObject *create(const QByteArray &qml)
    {
        QQmlComponent component(m_frame.engine());
        component.setData("import QtQuick\nimport Quavel\n" + qml, QUrl());
        QObject *object = component.create();
        if (!object)
            qWarning() << component.errors();
        // A popup is not a QQuickItem, so it is attached to the window through its "parent"
        // property instead of setParentItem.
        if (object && object->inherits("QQuickPopup"))
            object->setProperty("parent", QVariant::fromValue(m_frame.window()->contentItem()));
        // Items fill the whole window and sit at z 50, so they draw above the frame's own pages
        // and grabs of the window show them.
        if (auto *item = qobject_cast<QQuickItem *>(object)) {
            item->setParentItem(m_frame.window()->contentItem());
            item->setSize(m_frame.window()->size());
            item->setZ(50);
        }
        return object;
    }

    // Saves a grab of the whole window under the given file name, only when QUAVEL_SHOT_DIR is
    // set; the directory itself is not created here.
    void shot(const char *name)
    {
        const QString dir = qEnvironmentVariable("QUAVEL_SHOT_DIR");
        if (!dir.isEmpty())
            m_frame.window()->grabWindow().save(dir + QLatin1Char('/') + QLatin1String(name));
    }

private slots:
    void initTestCase()
    {
        // The style must be chosen before any QML is loaded.
        QQuickStyle::setStyle(QStringLiteral("Basic"));
        QCoro::Qml::registerTypes();
        m_prefs = std::make_unique<Preferences>(m_dir.filePath(QStringLiteral("widgets.ini")));
        // The probe listens on a free loopback port chosen by the system, and that port number is
        // what the frame is opened with.
        QTcpServer probe;
        QVERIFY(probe.listen(QHostAddress::LocalHost));
        QVERIFY(m_frame.open(*m_prefs, probe.serverPort()));
    }

    void colorPickerSheet()
    {
        // The initial colour is ARGB: alpha 0x80 over the RGB 1E90FF, and "last" records each
        // colour the sheet reports.
        std::unique_ptr<QObject> sheet(create("ColorPickerSheet {\n"
                                              "  property color last\n"
                                              "  initialColor: \"#801E90FF\"\n"
                                              "  onColorChanged: (c) => last = c\n"
                                              "}"));
        QVERIFY(sheet);
        QMetaObject::invokeMethod(sheet.get(), "open");
        QTRY_VERIFY(sheet->property("opened").toBool());
        QQuickItem *hex = m_frame.find(QStringLiteral("hexField"));
        QVERIFY(hex);
        // The hex field shows only the RGB part, so the 0x80 alpha of the initial colour does not
        // appear in it.
        QCOMPARE(hex->property("text").toString(), QStringLiteral("#1E90FF"));
        shot("color-picker.png");

        // A press at the left end of the hue bar picks red, keeping saturation, value and alpha.
        QQuickItem *bar = m_frame.find(QStringLiteral("hueBar"));
        QVERIFY(bar);
        // Point (1, 15) is in the bar's own coordinates, one pixel in from its left end, and is
        // mapped to the scene for the click.
        QTest::mouseClick(m_frame.window(), Qt::LeftButton, Qt::NoModifier, bar->mapToScene(QPointF(1, 15)).toPoint());
        const QColor picked = sheet->property("last").value<QColor>();
        QCOMPARE(picked.alpha(), 0x80);
        // The starting colour has far more blue than red, so red exceeding blue shows that the hue
        // moved.
        QVERIFY(picked.red() > picked.blue());
        QVERIFY(hex->property("text").toString().startsWith(QLatin1Char('#')));

        // Typing a code applies it as the user typed it.
        hex->setProperty("text", QString());
        QuickFrame::type(hex, QStringLiteral("#00ff00"));
        // 0xFF00FF00 is opaque green: a typed code without alpha is applied at full alpha, not at
        // the previous 0x80.
        QTRY_COMPARE(sheet->property("last").value<QColor>().rgba(), 0xFF00FF00u);
        QCOMPARE(hex->property("text").toString(), QStringLiteral("#00ff00"));
        QMetaObject::invokeMethod(sheet.get(), "close");
    }

    void backgroundPictureRules()
    {
        // The theme belongs to the app behind the frame, so every change here stays until the
        // reset at the end of this test.
        QuavelTheme *theme = m_frame.app()->theme();
        std::unique_ptr<QObject> background(create("AppBackground {}"));
        QVERIFY(background);

        // No picture: neither blur nor veil.
        theme->setBackgroundImage(QString());
        // The property is read straight after the setter, so the binding must already have
        // updated.
        QVERIFY(!background->property("hasPicture").toBool());

        // A path whose file has gone counts as no picture (and the setting stays).
        theme->setBackgroundImage(m_dir.filePath(QStringLiteral("gone.png")));
        QVERIFY(!background->property("hasPicture").toBool());
        QCOMPARE(theme->backgroundImage(), m_dir.filePath(QStringLiteral("gone.png")));

        // A file that is not a picture: plain fill, veil still drawn.
        const QString junk = m_dir.filePath(QStringLiteral("junk.png"));
        QFile file(junk);
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.write("not a picture");
        file.close();
        theme->setBackgroundImage(junk);
        // hasPicture only needs the file to exist; content that cannot be decoded still counts.
        QVERIFY(background->property("hasPicture").toBool());

        // A real picture, shown under the veil.
        const QString picture = m_dir.filePath(QStringLiteral("bg.png"));
        QImage image(64, 40, QImage::Format_RGB32);
        image.fill(QColor(30, 120, 200));
        QVERIFY(image.save(picture));
        theme->setBackgroundImage(picture);
        // A dim of 0.5 is the 50 % black veil that the centre pixel check below relies on.
        theme->setBackgroundDim(0.5);
        QVERIFY(background->property("hasPicture").toBool());
        // Half the picture's blue through a 50 % black veil (blur only changes edges).
        auto centre = [&] {
            const QImage grab = m_frame.window()->grabWindow();
            return grab.pixelColor(grab.width() / 2, grab.height() / 2);
        };
        // Expected blue is 200 × 0.5 = 100, with 12 of slack for blending. QTRY retries because
        // the window renders asynchronously.
        QTRY_VERIFY2(qAbs(centre().blue() - 100) <= 12, qPrintable(centre().name()));
        shot("background.png");
        // Restores the default theme so the next test does not start with this picture and veil.
        theme->resetToDefaultBW();
    }

    void decoratedAvatarsAndBubbles()
    {
        std::unique_ptr<QObject> gallery(create(
            "Rectangle {\n"
            "  color: QuavelTheme.page\n"
            "  property alias plain: plain\n  property alias leaves: leaves\n  property alias crown: crown\n"
            "  Row {\n    x: 20; y: 20; spacing: 16\n"
            "    DecoratedAvatar { id: plain; Rectangle { width: 62; height: 62; radius: 31; color: \"#444\" } }\n"
            "    DecoratedAvatar { id: leaves; decoration: \"leaves\"; color: \"#4ADE80\"; Rectangle { width: 62; height: 62; radius: 31; color: \"#444\" } }\n"
            "    DecoratedAvatar { id: crown; decoration: \"crown\"; Rectangle { width: 62; height: 62; radius: 31; color: \"#444\" } }\n"
            "    DecoratedAvatar { decoration: \"orbit\"; color: \"#60A5FA\"; animate: false; Rectangle { width: 62; height: 62; radius: 31; color: \"#444\" } }\n"
            "    DecoratedAvatar { decoration: \"creeper\"; color: \"#22C55E\"; Rectangle { width: 62; height: 62; radius: 31; color: \"#444\" } }\n"
            "  }\n"
            "  Column {\n    x: 20; y: 140; spacing: 10\n"
            "    PatternedBubble { bubbleColor: \"#1E3A8A\"; pattern: \"skull\"; Text { text: \"سلام! این یک پیام است\"; color: \"white\"; font.family: QuavelTheme.fontFamily; font.pixelSize: 14 } }\n"
            "    PatternedBubble { bubbleColor: \"#FFC43C\"; pattern: \"heart\"; Text { text: \"Hello there\"; color: StyleTools.textColorFor(\"#FFC43C\"); font.pixelSize: 14 } }\n"
            "    PatternedBubble { bubbleColor: \"#27272A\"; pattern: \"creeper\"; patternColor: \"#3322C55E\"; Text { text: \"creeper\"; color: \"white\"; font.pixelSize: 14 } }\n"
            "  }\n"
            "}"));
        QVERIFY(gallery);
        auto avatar = [&](const char *name) { return gallery->property(name).value<QObject *>(); };
        // No decoration: exactly the avatar, no surrounding square.
        QCOMPARE(avatar("plain")->property("implicitWidth").toReal(), 62.0);
        // The leaves decoration makes the avatar wider than its 62 px child; 0.001 of slack allows
        // for floating-point error.
        QVERIFY(qAbs(avatar("leaves")->property("implicitWidth").toReal() - 88.04) < 0.001);
        QVERIFY(avatar("leaves")->property("moving").toBool());
        QVERIFY(!avatar("crown")->property("moving").toBool()); // a crown never moves
        // Turning animate off stops the motion, and the painter is then expected at phase 0.
        avatar("leaves")->setProperty("animate", false);
        QVERIFY(!avatar("leaves")->property("moving").toBool());
        auto *painter = QuickFrame::findIn(qobject_cast<QQuickItem *>(avatar("leaves")), QStringLiteral("decorationPainter"));
        QVERIFY(painter);
        QCOMPARE(painter->property("phase").toReal(), 0.0);
        // Gives the scene time to render before the screenshot is taken.
        QTest::qWait(100);
        shot("decorations.png");
    }
};

int main(int argc, char *argv[])
{
    // The application must exist before TstWidgets, because its QuickFrame member is built
    // together with the test object.
    QApplication app(argc, argv);
    TstWidgets test;
    return QTest::qExec(&test, argc, argv);
}
#include "tst_widgets.moc"
