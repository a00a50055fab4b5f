// Style identifiers, colour texts and the style record.
#include "premium_style.h"
#include "text_direction_util.h"

#include <QJsonDocument>
#include <QTest>

// Covers the colour text reader and writer, the id and label tables of the pattern and decoration
// enums, the BubbleStyle JSON record and message direction detection.
class TstPremiumStyle : public QObject
{
    Q_OBJECT

private slots:
    void colourTexts_data()
    {
        QTest::addColumn<QString>("text");
        // The expected colour is held as qint64 0xAARRGGBB, so -1 can mark a text that must not
        // parse.
        QTest::addColumn<qint64>("argb"); // -1: none
        QTest::newRow("#RRGGBB") << "#1E90FF" << qint64(0xFF1E90FF);
        // The hash is optional and hex digits may be lower case; six digits give alpha FF.
        QTest::newRow("RRGGBB") << "1e90ff" << qint64(0xFF1E90FF);
        QTest::newRow("#AARRGGBB") << "#801E90FF" << qint64(0x801E90FF);
        // Surrounding blanks and repeated leading hashes are stripped before the digits are
        // counted.
        QTest::newRow("blanks and hashes") << " ##801E90FF " << qint64(0x801E90FF);
        QTest::newRow("empty") << "" << qint64(-1);
        // Only six or eight hex digits parse: three and seven are rejected.
        QTest::newRow("three digits") << "#FFF" << qint64(-1);
        QTest::newRow("seven digits") << "#1234567" << qint64(-1);
        QTest::newRow("not hex") << "#GG90FF" << qint64(-1);
    }

    void colourTexts()
    {
        QFETCH(QString, text);
        QFETCH(qint64, argb);
        const auto color = parseColor(text);
        // Whether a colour came back must match the row; the value is compared only when one did.
        QCOMPARE(color.has_value(), argb >= 0);
        if (color)
            QCOMPARE(qint64(color->rgba()), argb);
        // A nullopt input gives nullopt, not a default colour.
        QVERIFY(!parseColor(std::nullopt));
    }

    void printing()
    {
        QCOMPARE(toHex(QColor::fromRgba(0xFFFFC43C)).value(), QStringLiteral("#FFFFC43C"));
        // Alpha is always written, even when it is 00, so the output always has eight digits.
        QCOMPARE(toHex(QColor::fromRgba(0x0000000A)).value(), QStringLiteral("#0000000A")); // alpha always written
        QVERIFY(!toHex(std::nullopt));
    }

    void identifiers()
    {
        QCOMPARE(BubblePatternX::fromId(QStringLiteral("skull")), BubblePattern::skull);
        // Ids are case-sensitive, and an unknown id falls back to none instead of failing.
        QCOMPARE(BubblePatternX::fromId(QStringLiteral("Skull")), BubblePattern::none); // case-sensitive
        QCOMPARE(BubblePatternX::fromId(std::nullopt), BubblePattern::none);
        QCOMPARE(AvatarDecorationX::fromId(QStringLiteral("orbit")), AvatarDecoration::orbit);
        QCOMPARE(AvatarDecorationX::fromId(QStringLiteral("halo")), AvatarDecoration::none);
        // Every member of all must survive id() followed by fromId(), so no two members share an
        // id.
        for (BubblePattern p : BubblePatternX::all)
            QCOMPARE(BubblePatternX::fromId(BubblePatternX::id(p)), p);
        for (AvatarDecoration d : AvatarDecorationX::all)
            QCOMPARE(AvatarDecorationX::fromId(AvatarDecorationX::id(d)), d);
        QCOMPARE(AvatarDecorationX::label(AvatarDecoration::crown), QStringLiteral("تاج"));
        QCOMPARE(BubblePatternX::label(BubblePattern::none), QStringLiteral("بدون"));
    }

    void styleRecord()
    {
        // Each field is a different case: a six-digit colour, a known pattern id, a colour that
        // does not parse, a decoration given as a number instead of an id, and an explicit null.
        const auto json = QJsonDocument::fromJson("{\"bubble_color\":\"#112233\",\"bubble_pattern\":\"heart\","
                                                  "\"bubble_pattern_color\":\"nonsense\",\"avatar_decoration\":7,"
                                                  "\"avatar_decoration_color\":null}")
                              .object();
        const BubbleStyle style = BubbleStyle::fromJson(json);
        // A six-digit colour gets alpha FF, as in the colour rows above.
        QCOMPARE(style.bubble_color->rgba(), 0xFF112233u);
        QCOMPARE(style.bubble_pattern, BubblePattern::heart);
        QVERIFY(!style.bubble_pattern_color);
        // A non-string decoration value falls back to none, as an unknown id does.
        QCOMPARE(style.avatar_decoration, AvatarDecoration::none);
        QVERIFY(!style.avatar_decoration_color);
        // An empty object gives a default-constructed style, and toJson followed by fromJson gives
        // back an equal style.
        QCOMPARE(BubbleStyle::fromJson({}), BubbleStyle());
        QCOMPARE(BubbleStyle::fromJson(style.toJson()), style);
    }

    void messageDirection_data()
    {
        QTest::addColumn<QString>("text");
        // Qt::LayoutDirection values are stored as ints, so -1 can mark text where detect finds no
        // direction.
        QTest::addColumn<int>("detected"); // -1: none
        QTest::addColumn<int>("message");
        const int rtl = Qt::RightToLeft, ltr = Qt::LeftToRight;
        QTest::newRow("persian") << QStringLiteral("سلام") << rtl << rtl;
        QTest::newRow("latin") << QStringLiteral("hello") << ltr << ltr;
        // The first strong letter decides, so leading digits are skipped and the Latin word later
        // has no effect.
        QTest::newRow("persian first") << QStringLiteral("۱۲ سلام hello") << rtl << rtl;
        QTest::newRow("latin first") << QStringLiteral("123, ok سلام") << ltr << ltr;
        QTest::newRow("hebrew") << QStringLiteral("שלום") << rtl << rtl;
        QTest::newRow("presentation form") << QString(QChar(0xFEFB)) << rtl << rtl;
        // With no letters, detect gives nullopt, while forMessage still answers and falls back to
        // right-to-left.
        QTest::newRow("digits and emoji only") << QStringLiteral("42 🎉 !") << -1 << rtl;
        QTest::newRow("empty") << QString() << -1 << rtl;
        // The accented letter does not count as Latin here, so the Persian word after it decides.
        QTest::newRow("accented latin is not latin") << QStringLiteral("é سلام") << rtl << rtl;
    }

    void messageDirection()
    {
        QFETCH(QString, text);
        QFETCH(int, detected);
        QFETCH(int, message);
        const auto d = TextDirectionUtil::detect(text);
        QCOMPARE(d ? int(*d) : -1, detected);
        QCOMPARE(int(TextDirectionUtil::forMessage(text)), message);
    }
};

QTEST_GUILESS_MAIN(TstPremiumStyle)
#include "tst_premium_style.moc"
