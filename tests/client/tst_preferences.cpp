// Typed reads of the preferences store, including values written by an earlier process
// (QSettings then hands every scalar back as text) and values that do not convert.
#include "app_theme.h"
#include "preferences.h"

#include <QFile>
#include <QTemporaryDir>
#include <QTest>

class TstPreferences : public QObject
{
    Q_OBJECT

private slots:
    // Writes the INI text by hand so each value reaches Preferences as text, as it would after a
    // restart, then checks that each typed reader either converts it or returns nullopt.
    void typedReadsOfStoredText()
    {
        QTemporaryDir dir;
        const QString path = dir.filePath(QStringLiteral("prefs.ini"));
        QFile file(path);
        QVERIFY(file.open(QIODevice::WriteOnly));
        // The name value uses the backslash-x escapes that QSettings writes for non-Latin
        // characters, so the text read below must turn them back into the literal it is compared
        // with.
        file.write("[General]\n"
                   "flag_true=true\nflag_false=false\nflag_bad=maybe\n"
                   "count=73\nnegative=-5\ncount_bad=seventy\n"
                   "ratio=0.30000000000000004\n"
                   "name=\\x633\\x627\\x631\\x627\n"
                   "theme_accent=4279275775\n");
        file.close();

        const Preferences prefs(path);
        QCOMPARE(prefs.boolean(QStringLiteral("flag_true")), std::optional<bool>(true));
        QCOMPARE(prefs.boolean(QStringLiteral("flag_false")), std::optional<bool>(false));
        // A value that is neither true nor false gives nullopt rather than falling back to false.
        QCOMPARE(prefs.boolean(QStringLiteral("flag_bad")), std::nullopt);
        QCOMPARE(prefs.integer(QStringLiteral("count")), std::optional<qint64>(73));
        QCOMPARE(prefs.integer(QStringLiteral("negative")), std::optional<qint64>(-5));
        QCOMPARE(prefs.integer(QStringLiteral("count_bad")), std::nullopt);
        // The stored text is the full round-trip spelling of 0.1 + 0.2, so the exact comparison
        // shows that parsing keeps every digit.
        QCOMPARE(prefs.real(QStringLiteral("ratio")), std::optional<double>(0.1 + 0.2));
        QCOMPARE(prefs.text(QStringLiteral("name")), std::optional<QString>(QStringLiteral("سارا")));
        // An absent key gives nullopt for every typed reader, not a zero or an empty string.
        QCOMPARE(prefs.integer(QStringLiteral("missing")), std::nullopt);
        QCOMPARE(prefs.text(QStringLiteral("missing")), std::nullopt);
    }

    // The writer lives in an inner scope and is destroyed before a second instance opens the same
    // file, so the values must really reach the disk.
    void roundTripThroughTheFile()
    {
        QTemporaryDir dir;
        const QString path = dir.filePath(QStringLiteral("prefs.ini"));
        {
            Preferences prefs(path);
            prefs.setBoolean(QStringLiteral("b"), true);
            // 0xFFECECEC is above the signed 32-bit range, so this checks that the qint64 path
            // keeps the full value.
            prefs.setInteger(QStringLiteral("i"), 0xFFECECEC);
            prefs.setReal(QStringLiteral("r"), 0.35);
            prefs.setText(QStringLiteral("t"), QStringLiteral("گروه ۱"));
            prefs.setText(QStringLiteral("gone"), QStringLiteral("x"));
            // The key is written and then removed before syncing, so the removal must also reach
            // the file.
            prefs.remove(QStringLiteral("gone"));
            prefs.sync();
        }
        const Preferences again(path);
        QCOMPARE(again.boolean(QStringLiteral("b")), std::optional<bool>(true));
        QCOMPARE(again.integer(QStringLiteral("i")), std::optional<qint64>(0xFFECECEC));
        QCOMPARE(again.real(QStringLiteral("r")), std::optional<double>(0.35));
        QCOMPARE(again.text(QStringLiteral("t")), std::optional<QString>(QStringLiteral("گروه ۱")));
        QVERIFY(!again.contains(QStringLiteral("gone")));
    }

    // The theme reads its keys through the Preferences object it is given, so values written with
    // setInteger and setReal beforehand are what load sees.
    void themeKeepsStoredValuesAndClampsSetters()
    {
        QTemporaryDir dir;
        Preferences prefs(dir.filePath(QStringLiteral("theme.ini")));
        prefs.setInteger(QStringLiteral("theme_accent"), 0x801E90FF);
        // 55 is above what the blur setter allows; it is written directly to show that load takes
        // stored values without clamping.
        prefs.setReal(QStringLiteral("theme_bg_blur_amount"), 55);
        QuavelTheme theme(prefs);
        theme.load();
        QCOMPARE(theme.accent().rgba(), 0x801E90FFu); // alpha kept
        QCOMPARE(theme.backgroundBlurAmount(), 55.0);  // stored values are taken as they are
        // After load, the shown accent equals the stored one, with no transition.
        QCOMPARE(theme.shownAccent(), theme.accent());  // loading shows the stored accent at once

        // A new accent is stored at once and drawn through a short transition.
        theme.setAccent(QColor(Qt::red));
        QCOMPARE(theme.accent(), QColor(Qt::red));
        // Right after the setter, the shown accent has not yet reached red; only the stored accent
        // changes at once.
        QVERIFY(theme.shownAccent() != QColor(Qt::red));
        // QTRY keeps the event loop running between polls, which lets the transition advance; it
        // must finish within 2000 ms.
        QTRY_COMPARE_WITH_TIMEOUT(theme.shownAccent(), QColor(Qt::red), 2000);

        theme.setBackgroundBlurAmount(55);
        // Unlike load, the setter clamps, so 55 is stored as 40.
        QCOMPARE(prefs.real(QStringLiteral("theme_bg_blur_amount")), std::optional<double>(40));
        theme.setBackgroundDim(0.9);
        // Dim is clamped into the range 0 to 0.85, for example 0.9 becomes 0.85 and -1 becomes 0.
        QCOMPARE(theme.backgroundDim(), 0.85);
        theme.setBackgroundDim(-1);
        QCOMPARE(theme.backgroundDim(), 0.0);

        theme.setBackgroundImage(QStringLiteral("/tmp/a.png"));
        // Setting a background image first lets the reset show that it removes the path key,
        // rewrites the accent and resets dim to 0.35.
        theme.resetToDefaultBW();
        QCOMPARE(prefs.integer(QStringLiteral("theme_accent")), std::optional<qint64>(0xFFECECEC));
        QVERIFY(!prefs.contains(QStringLiteral("theme_bg_path")));
        QCOMPARE(prefs.real(QStringLiteral("theme_bg_dim")), std::optional<double>(0.35));
    }
};

QTEST_GUILESS_MAIN(TstPreferences)
#include "tst_preferences.moc"
