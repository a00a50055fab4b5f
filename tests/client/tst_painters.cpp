// The bubble pattern and avatar decoration painters, rendered into images.
#include "avatar_decorations.h"
#include "bubble_patterns.h"

#include <QGuiApplication>
#include <QImage>
#include <QPainter>
#include <QTest>
#include <cmath>

namespace {
QImage render(const std::function<void(QPainter &)> &draw, QSize size)
{
    QImage image(size, QImage::Format_ARGB32_Premultiplied);
    image.fill(Qt::transparent);
    QPainter p(&image);
    draw(p);
    p.end();
    return image;
}

QImage decoration(AvatarDecoration d, double phase, QColor color = Qt::red)
{
    return render([&](QPainter &p) { AvatarDecorationPainter(d, color, phase).paint(p, QSizeF(100, 100)); }, {100, 100});
}

int alphaAt(const QImage &image, QPointF at)
{
    return qAlpha(image.pixel(int(std::floor(at.x())), int(std::floor(at.y()))));
}
} // namespace

class TstPainters : public QObject
{
    Q_OBJECT

private slots:
    void patternRowsAreStaggered()
    {
        const auto centres = BubblePatternPainter::motifCentres(QSizeF(10, 10), 22);
        const QList<QPointF> expected{{-11, -22}, {11, -22}, {33, -22}, {-22, 0}, {0, 0},
                                      {22, 0},    {-11, 22}, {11, 22},  {33, 22}};
        QCOMPARE(centres, expected);
    }

    void skullEyesCutThroughTheFill()
    {
        // Fill and pattern in one layer, as a chat bubble draws them.
        const QImage image = render(
            [](QPainter &p) {
                p.fillRect(QRect(0, 0, 44, 44), QColor(30, 90, 200));
                BubblePatternPainter(BubblePattern::skull, Qt::black, 22).paint(p, QSizeF(44, 44));
            },
            {44, 44});
        // The motif at (11, 22): its eyes are transparent, its brow is pattern-coloured.
        QCOMPARE(qAlpha(image.pixel(9, 21)), 0);
        QCOMPARE(qAlpha(image.pixel(12, 21)), 0);
        QCOMPARE(image.pixel(11, 19), qRgb(0, 0, 0));
        QCOMPARE(image.pixel(2, 12), qRgb(30, 90, 200)); // between motifs the fill shows
    }

    void noneDrawsNothing()
    {
        const QImage pattern = render([](QPainter &p) { BubblePatternPainter(BubblePattern::none, Qt::red, 22).paint(p, QSizeF(40, 40)); }, {40, 40});
        const QImage ring = decoration(AvatarDecoration::none, 0.3);
        for (const QImage &image : {pattern, ring}) {
            for (int y = 0; y < image.height(); ++y)
                for (int x = 0; x < image.width(); ++x)
                    QCOMPARE(qAlpha(image.pixel(x, y)), 0);
        }
    }

    void readableTextColour_data()
    {
        QTest::addColumn<QColor>("bubble");
        QTest::addColumn<QColor>("text");
        const QColor dark = QColor::fromRgba(0xDD000000);
        QTest::newRow("white") << QColor(Qt::white) << dark;
        QTest::newRow("amber") << QColor::fromRgba(0xFFFFC43C) << dark;
        QTest::newRow("black") << QColor(Qt::black) << QColor(Qt::white);
        QTest::newRow("surface") << QColor::fromRgba(0xFF17171A) << QColor(Qt::white);
    }

    void readableTextColour()
    {
        QFETCH(QColor, bubble);
        QFETCH(QColor, text);
        QCOMPARE(textColorFor(bubble), text);
        QVERIFY(qAbs(relativeLuminance(QColor::fromRgba(0xFFFFC43C)) - 0.61) < 0.01);
        QCOMPARE(textColorForLuminance(0.55), QColor(Qt::white)); // the threshold itself is dark
        QCOMPARE(textColorForLuminance(0.5501), QColor::fromRgba(0xDD000000));
    }

    void decorationsAtPhaseZero()
    {
        const QPointF c(50, 50);
        const double r = 36;
        auto at = [&](double angle, double distance) { return c + distance * QPointF(std::cos(angle), std::sin(angle)); };

        // The first leaf sits at π/4; the right-hand quarter stays open.
        const QImage leaves = decoration(AvatarDecoration::leaves, 0);
        QCOMPARE(alphaAt(leaves, at(M_PI / 4, r + 5)), 255);
        QCOMPARE(alphaAt(leaves, at(0, r + 5)), 0);

        // Only the gem straight up is fully opaque.
        const QImage gems = decoration(AvatarDecoration::diamonds, 0);
        QCOMPARE(alphaAt(gems, at(-M_PI / 2, r + 6)), 255);
        QVERIFY(qAbs(alphaAt(gems, at(0, r + 6)) - int(0.55 * 255)) <= 2);

        // The orbit's dot starts at (R, 0) of the ellipse tilted by 0.4.
        const QImage orbit = decoration(AvatarDecoration::orbit, 0);
        QCOMPARE(alphaAt(orbit, at(0.4, r + 8)), 255);
        QVERIFY(alphaAt(orbit, at(0.4 + M_PI, r + 8)) < 255); // only the outline on the far side
    }

    void phasesMoveTheRightDecorations()
    {
        // Gems: a quarter period later the glint has moved two gems on.
        const QPointF top(50, 50 - 42);
        QVERIFY(alphaAt(decoration(AvatarDecoration::diamonds, 0.25), top) < 255);
        // Crown, flowers and creeper are still pictures whatever the phase.
        for (AvatarDecoration still : {AvatarDecoration::crown, AvatarDecoration::flowers, AvatarDecoration::creeper}) {
            QVERIFY(!AvatarDecorationX::isAnimated(still));
            QCOMPARE(decoration(still, 0.7), decoration(still, 0));
        }
        for (AvatarDecoration moving : {AvatarDecoration::leaves, AvatarDecoration::diamonds, AvatarDecoration::fire,
                                        AvatarDecoration::stars, AvatarDecoration::snow, AvatarDecoration::orbit}) {
            QVERIFY(AvatarDecorationX::isAnimated(moving));
            QVERIFY(decoration(moving, 0.3) != decoration(moving, 0));
        }
    }
};

QTEST_MAIN(TstPainters)
#include "tst_painters.moc"
