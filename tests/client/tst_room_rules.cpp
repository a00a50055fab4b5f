// The room screen's rules that need no view: colour thresholds, the grace delay, the
// chat's at-bottom test, bubble looks, the call-ended texts, history records, the swipe
// and the actions popup geometry, the connection log colours and the avatar cache.
#include "chat_geometry.h"
#include "connection_log.h"
#include "debug_log.h"
#include "format_duration.h"
#include "room_screen.h"
#include "bubble_patterns.h"

#include <QBuffer>
#include <QClipboard>
#include <QJsonArray>
#include <QGuiApplication>
#include <QJsonDocument>
#include <QTest>

namespace {
// Expected colours come from the same RoomColors ARGB constants that the rules use.
const QColor red = QColor::fromRgba(RoomColors::red);
const QColor orange = QColor::fromRgba(RoomColors::orange);
const QColor green = QColor::fromRgba(RoomColors::green);
const QColor amber = QColor::fromRgba(RoomColors::amber);
const QColor blueGrey = QColor::fromRgba(RoomColors::blueGrey);
// Alpha 97 is 38 % of 255, since 0.38 × 255 = 96.9.
const QColor dimWhite38 = QColor(255, 255, 255, 97);

// Builds a real PNG data URL of one solid colour, so the avatar decoder gets an actual image to
// decode.
QString pngDataUrl(QColor colour, QSize size = {8, 4})
{
    QImage image(size, QImage::Format_ARGB32);
    image.fill(colour);
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    image.save(&buffer, "PNG");
    return QStringLiteral("data:image/png;base64,") + QString::fromLatin1(bytes.toBase64());
}
} // namespace

class TstRoomRules : public QObject
{
    Q_OBJECT

private slots:
    // Each connection state is checked against its exact text and colour; the icons are only
    // collected.
    void statusTable()
    {
        using S = RoomConnectionState;
        const struct {
            S state;
            const char *text;
            QColor colour;
        } rows[] = {
            {S::waitingForPeers, "تنها در روم — منتظر بقیه", QColor(255, 255, 255, 138)},
            {S::connecting, "در حال اتصال…", amber},
            {S::relayed, "از طریق سرور", green},
            {S::reconnecting, "اتصال مجدد…", orange},
            {S::failed, "اتصال ناموفق", red},
            {S::disconnected, "قطع شد", red},
        };
        QSet<QString> icons;
        for (const auto &row : rows) {
            const auto look = RoomRules::statusFor(row.state);
            QCOMPARE(look.text, QString::fromUtf8(row.text));
            QCOMPARE(look.color, row.colour);
            icons.insert(look.icon);
        }
        // Six rows giving a set of six icons means no two states share one.
        QCOMPARE(icons.size(), 6); // each state has its own icon
    }

    // The boundaries are inclusive as follows: latency below 120 is green, 120 to 299 amber, 300
    // and above red; remaining up to 60 is red, 61 to 600 orange, above 600 dim white.
    void thresholds_data()
    {
        QTest::addColumn<QString>("kind");
        QTest::addColumn<int>("value");
        QTest::addColumn<QColor>("expected");
        QTest::newRow("latency 0") << "latency" << 0 << green;
        QTest::newRow("latency 119") << "latency" << 119 << green;
        QTest::newRow("latency 120") << "latency" << 120 << amber;
        QTest::newRow("latency 299") << "latency" << 299 << amber;
        QTest::newRow("latency 300") << "latency" << 300 << red;
        QTest::newRow("remaining 0") << "remaining" << 0 << red;
        QTest::newRow("remaining 60") << "remaining" << 60 << red;
        QTest::newRow("remaining 61") << "remaining" << 61 << orange;
        QTest::newRow("remaining 600") << "remaining" << 600 << orange;
        QTest::newRow("remaining 601") << "remaining" << 601 << dimWhite38;
    }
    void thresholds()
    {
        QFETCH(QString, kind);
        QFETCH(int, value);
        QFETCH(QColor, expected);
        // One slot covers both rules; the kind column picks the function.
        QCOMPARE(kind == "latency" ? RoomRules::latencyColor(value) : RoomRules::remainingColor(value), expected);
    }

    // Exactly 100 shows no chip, below it blue-grey, above it amber; a muted member or an unknown
    // percent shows none.
    void percentChip_data()
    {
        QTest::addColumn<bool>("muted");
        QTest::addColumn<int>("percent"); // -1: unknown
        QTest::addColumn<QColor>("chip");  // invalid: no chip
        QTest::newRow("100 shows none") << false << 100 << QColor();
        QTest::newRow("90 blue-grey") << false << 90 << blueGrey;
        QTest::newRow("99 blue-grey") << false << 99 << blueGrey;
        QTest::newRow("101 amber") << false << 101 << amber;
        QTest::newRow("250 amber") << false << 250 << amber;
        QTest::newRow("0 but muted: the badge instead") << true << 0 << QColor();
        QTest::newRow("unknown") << false << -1 << QColor();
    }
    void percentChip()
    {
        QFETCH(bool, muted);
        QFETCH(int, percent);
        QFETCH(QColor, chip);
        // -1 in a row is turned into nullopt, which stands for an unknown percent.
        const auto colour = RoomRules::percentChipColor(muted, percent < 0 ? std::nullopt : std::optional<int>(percent));
        // value_or maps no chip to an invalid QColor, so the comparison matches the rows that
        // expect none.
        QCOMPARE(colour.value_or(QColor()), chip);
    }

    // Seconds become milliseconds, limited to between 0 and 15000: 7 gives 7000 and 40 gives
    // 15000, while nullopt and negatives give 0.
    void endDelayClampsTheGrace()
    {
        QCOMPARE(RoomRules::endDelayMs(std::nullopt), 0);
        QCOMPARE(RoomRules::endDelayMs(-4), 0);
        QCOMPARE(RoomRules::endDelayMs(0), 0);
        QCOMPARE(RoomRules::endDelayMs(7), 7000);
        QCOMPARE(RoomRules::endDelayMs(15), 15000);
        QCOMPARE(RoomRules::endDelayMs(40), 15000);
    }

    void atBottomWithin120()
    {
        // With no list (false) the chat counts as at the bottom whatever the other two values are.
        QVERIFY(RoomRules::isAtBottom(false, 5000, 0)); // no list: at bottom
        // Values 1000 and 880 are 120 apart and count as at the bottom; 879 is 121 apart and does
        // not.
        QVERIFY(RoomRules::isAtBottom(true, 1000, 880));
        QVERIFY(!RoomRules::isAtBottom(true, 1000, 879));
        QVERIFY(RoomRules::isAtBottom(true, 0, 0));
    }

    void bubbleLooks()
    {
        const QColor accent(0x33, 0x99, 0xFF);
        BubbleStyle plain;
        // A plain own bubble uses the accent as its fill and RoomColors::ink as its text.
        auto own = RoomRules::bubbleLookFor(plain, true, accent);
        QCOMPARE(own.fill, accent);
        QCOMPARE(own.text, QColor::fromRgba(RoomColors::ink));
        auto other = RoomRules::bubbleLookFor(plain, false, accent);
        // A plain bubble from another member uses the panel colour at alpha 0.92; colour and alpha
        // are compared separately so alpha rounding does not matter.
        QCOMPARE(other.fill.rgb(), QColor::fromRgba(RoomColors::panel).rgb());
        QVERIFY(qAbs(other.fill.alphaF() - 0.92) < 0.005);
        QCOMPARE(other.text, QColor(Qt::white));
        QCOMPARE(other.author, accent);
        QCOMPARE(other.pattern, QStringLiteral("none"));
        QCOMPARE(other.patternColor, QColor::fromRgba(defaultPatternColor));

        // A colour of the member's own decides the text colour by its luminance, for own
        // and others' bubbles alike; the author line is that colour at 85 %.
        auto greyOfLuminance = [](double l) {
            // Applies the inverse sRGB curve to turn a luminance into a grey of that luminance:
            // 0.6 gives (1.055 × 0.6^(1/2.4) − 0.055) × 255 ≈ 203.
            const int c = int(std::round((1.055 * std::pow(l, 1 / 2.4) - 0.055) * 255));
            return QColor(c, c, c);
        };
        BubbleStyle light;
        light.bubble_color = greyOfLuminance(0.6);
        // Rounding to whole grey levels keeps the luminance within 0.01 of the target.
        QVERIFY(qAbs(relativeLuminance(*light.bubble_color) - 0.6) < 0.01);
        light.bubble_pattern = BubblePattern::skull;
        light.bubble_pattern_color = QColor(Qt::red);
        // A custom colour follows the same rules for own and others' bubbles, so both values are
        // checked.
        for (bool mine : {true, false}) {
            const auto look = RoomRules::bubbleLookFor(light, mine, accent);
            QCOMPARE(look.fill, *light.bubble_color);
            QVERIFY2(look.text.lightness() < 40, "near-black text on a light bubble");
            QVERIFY(qAbs(look.author.alphaF() - look.text.alphaF() * 0.85) < 0.005);
            QCOMPARE(look.pattern, QStringLiteral("skull"));
            QCOMPARE(look.patternColor, QColor(Qt::red));
        }
        BubbleStyle mid;
        mid.bubble_color = greyOfLuminance(0.5);
        // Luminance 0.5 is below the 0.55 threshold, so the text is white.
        QCOMPARE(RoomRules::bubbleLookFor(mid, false, accent).text, QColor(Qt::white));
    }

    void quotedTextOfDeletedMessage()
    {
        // Both nullopt and an empty string give the deleted-message placeholder; any other text is
        // returned as it is.
        QCOMPARE(RoomRules::quotedText(std::nullopt), QStringLiteral("پیام حذفشده"));
        QCOMPARE(RoomRules::quotedText(QString()), QStringLiteral("پیام حذفشده"));
        QCOMPARE(RoomRules::quotedText(QStringLiteral("salam")), QStringLiteral("salam"));
    }

    void endDialogs()
    {
        const QColor accent(Qt::cyan);
        auto quota = RoomRules::endDialogFor(RoomEndReason::quotaExhausted, std::nullopt, accent);
        QCOMPARE(quota.title, QStringLiteral("سهمیهی امروز تموم شد"));
        QCOMPARE(quota.body, QStringLiteral("زمان رایگان امروزت تموم شد. فردا دوباره شارژ میشه."));
        QVERIFY(quota.offersPremium);
        QCOMPARE(quota.iconColor, orange);
        // 3 × 3600 + 120 = 10920 s; the body then includes that remaining time as hours and
        // minutes.
        quota = RoomRules::endDialogFor(RoomEndReason::quotaExhausted, 3 * 3600 + 120, accent);
        QCOMPARE(quota.body, QStringLiteral("زمان رایگان امروزت تموم شد. سهمیهی بعدی تا 3 ساعت و 2 دقیقه دیگه شارژ میشه."));

        const auto banned = RoomRules::endDialogFor(RoomEndReason::banned, 5, accent);
        QCOMPARE(banned.title, QStringLiteral("از این روم مسدود شدی"));
        QCOMPARE(banned.iconColor, red);
        QVERIFY(!banned.offersPremium);
        const auto kicked = RoomRules::endDialogFor(RoomEndReason::kicked, std::nullopt, accent);
        QCOMPARE(kicked.title, QStringLiteral("از روم بیرون آورده شدی"));
        QCOMPARE(kicked.body, QStringLiteral("مدیر روم تو رو بیرون آورد. میتونی دوباره وارد شی."));
        const auto replaced = RoomRules::endDialogFor(RoomEndReason::sessionReplaced, std::nullopt, accent);
        QCOMPARE(replaced.title, QStringLiteral("از دستگاه دیگهای وارد شدی"));
        // The replaced-session dialog uses the passed accent for its icon, while quota uses orange
        // and banned uses red.
        QCOMPARE(replaced.iconColor, accent);
    }

    // Zero and negative durations share one text; under a minute seconds are shown; from a minute
    // on, seconds are dropped, so 7259 s is 2 hours because its 59 s disappear and its minutes are
    // 0.
    void durations_data()
    {
        QTest::addColumn<qint64>("seconds");
        QTest::addColumn<QString>("text");
        QTest::newRow("negative") << qint64(-5) << "۰ دقیقه";
        QTest::newRow("zero") << qint64(0) << "۰ دقیقه";
        QTest::newRow("seconds") << qint64(59) << "59 ثانیه";
        QTest::newRow("a minute, seconds dropped") << qint64(61) << "1 دقیقه";
        QTest::newRow("hours only") << qint64(7200 + 59) << "2 ساعت";
        QTest::newRow("hours and minutes") << qint64(3600 + 600) << "1 ساعت و 10 دقیقه";
    }
    void durations()
    {
        QFETCH(qint64, seconds);
        QFETCH(QString, text);
        QCOMPARE(formatDuration(seconds), text);
    }

    void historyRecords_data()
    {
        QTest::addColumn<QByteArray>("json");
        QTest::addColumn<bool>("valid");
        QTest::addColumn<QVariantList>("expected"); // id, replyTo, replyUsername, replyContent
        // A default QVariant stands for an absent or null field in the expected list.
        const QVariant null;
        QTest::newRow("full") << QByteArray(R"({"id":7,"username":"a","content":"hi","created_at":12.5,"reply_to":3,"reply_username":"b","reply_content":"yo"})")
                              << true << QVariantList{7, 3, "b", "yo"};
        QTest::newRow("deleted quote keeps its author")
            << QByteArray(R"({"id":8,"username":"a","content":"x","created_at":1,"reply_to":3,"reply_username":"b","reply_content":null})")
            << true << QVariantList{8, 3, "b", null};
        // A record without an id is still valid; its id and reply fields are then all absent.
        QTest::newRow("no id") << QByteArray(R"({"username":"a","content":"x","created_at":1})") << true
                               << QVariantList{null, null, null, null};
        // The author is required, created_at must be a JSON number, and a top-level value that is
        // not an object is rejected.
        QTest::newRow("no author") << QByteArray(R"({"content":"x","created_at":1})") << false << QVariantList{};
        QTest::newRow("time as text") << QByteArray(R"({"username":"a","content":"x","created_at":"1"})") << false << QVariantList{};
        QTest::newRow("not an object") << QByteArray(R"("hello")") << false << QVariantList{};
    }
    void historyRecords()
    {
        QFETCH(QByteArray, json);
        QFETCH(bool, valid);
        QFETCH(QVariantList, expected);
        // The record is wrapped in an array because QJsonDocument accepts only an object or array
        // at the top level, which would otherwise stop the bare-string row from reaching the
        // reader.
        const QJsonValue value = QJsonDocument::fromJson("[" + json + "]").array().at(0);
        const auto message = RoomRules::messageFromJson(value);
        QCOMPARE(message.has_value(), valid);
        if (!valid)
            return;
        // Turns each optional into a QVariant that is empty when the value is absent; ids are
        // compared as strings, so the int type in the row does not matter.
        auto opt = [](const auto &o) { return o ? QVariant(*o) : QVariant(); };
        QCOMPARE(opt(message->id).toString(), expected[0].toString());
        QCOMPARE(opt(message->replyTo).toString(), expected[1].toString());
        QCOMPARE(opt(message->replyUsername), expected[2]);
        QCOMPARE(opt(message->replyContent), expected[3]);
    }

    // Offsets after a sequence of horizontal steps, and whether the reply fired (once).
    void swipe_data()
    {
        QTest::addColumn<QList<double>>("steps");
        QTest::addColumn<double>("offset");
        QTest::addColumn<int>("fired");
        QTest::newRow("rightward never moves") << QList<double>{30, 40} << 0.0 << 0;
        QTest::newRow("left then back right stops at rest") << QList<double>{-20, 50} << -20.0 << 0;
        QTest::newRow("59 px does not reply") << QList<double>{-30, -29} << -59.0 << 0;
        QTest::newRow("60 px replies") << QList<double>{-60} << -60.0 << 1;
        // The values follow from quartering whatever goes past 60: -50 − 30 = -80 gives -60 − 20/4
        // = -65, then -65 − 40 = -105 gives -60 − 45/4 = -71.25.
        QTest::newRow("rubber band beyond 60, once") << QList<double>{-50, -30, -40} << -71.25 << 1;
        // -70 gives -62.5, +20 gives -42.5, then -30 gives -72.5, which becomes -63.125; the
        // second crossing of 60 does not fire again.
        QTest::newRow("back under and over again: still once") << QList<double>{-70, 20, -30} << -63.125 << 1;
    }
    void swipe()
    {
        QFETCH(QList<double>, steps);
        QFETCH(double, offset);
        QFETCH(int, fired);
        double d = 0;
        bool once = false;
        int replies = 0;
        for (double step : steps) {
            d = ChatGeometry::swipeOffset(d, step);
            // swipeFires is passed the once flag, and the loop sets it after the first fire, so
            // later crossings report nothing.
            if (ChatGeometry::swipeFires(once, d)) {
                once = true;
                ++replies;
            }
        }
        QCOMPARE(d, offset);
        QCOMPARE(replies, fired);
        // Progress is the offset divided by -60, capped at 1: -30 gives 0.5 and -90 gives 1.0.
        QCOMPARE(ChatGeometry::swipeProgress(-30), 0.5);
        QCOMPARE(ChatGeometry::swipeProgress(-90), 1.0);
    }

    void popupPlacement_data()
    {
        QTest::addColumn<QPointF>("anchor");
        QTest::addColumn<QSizeF>("size");
        QTest::addColumn<bool>("offersDelete");
        QTest::addColumn<QPointF>("expected");
        const QSizeF bubble(200, 60);
        // With a 720-high window there is room below: 100 + 60 + 6 = 166.
        QTest::newRow("room below") << QPointF(300, 100) << bubble << true << QPointF(300, 166);
        // 600 + 60 + 6 + 132 > 720 - 12: above the bubble instead.
        QTest::newRow("near the bottom: above") << QPointF(300, 600) << bubble << false << QPointF(300, 600 - 132 - 6);
        // With the delete action the popup is 176 high instead of 132, so it goes to 600 − 176 − 6
        // = 418.
        QTest::newRow("near the bottom, with delete") << QPointF(300, 600) << bubble << true << QPointF(300, 600 - 176 - 6);
        // x is clamped to the 12 px margin.
        QTest::newRow("near the left edge") << QPointF(4, 100) << bubble << false << QPointF(12, 166);
        // At the right edge x is limited to 1100 − 190 − 12 = 898, 190 being the popup's width.
        QTest::newRow("near the right edge") << QPointF(1000, 100) << bubble << false << QPointF(1100 - 190 - 12, 166);
        // A tall bubble at the top: neither below nor above fits; clamped inside the window.
        QTest::newRow("tall bubble") << QPointF(300, 20) << QSizeF(200, 690) << true << QPointF(300, 12);
        // A zero anchor and size are clamped to the 12 px margins in both directions.
        QTest::newRow("not laid out") << QPointF(0, 0) << QSizeF(0, 0) << false << QPointF(12, 12);
    }
    void popupPlacement()
    {
        QFETCH(QPointF, anchor);
        QFETCH(QSizeF, size);
        QFETCH(bool, offersDelete);
        QFETCH(QPointF, expected);
        QCOMPARE(ChatGeometry::popupPosition(anchor, size, QSizeF(1100, 720), 0, 0, offersDelete), expected);
    }

    void logLineColours_data()
    {
        QTest::addColumn<QString>("line");
        QTest::addColumn<QColor>("colour");
        // The tag decides the colour: the same relay candidate text is green under [ice] but takes
        // the signalling colour under [sig].
        QTest::newRow("gathered relay candidate") << "09:05:03.042 [ice] a: candidate typ=relay udp" << green;
        QTest::newRow("received relay candidate is signalling") << "09:05:03.042 [sig] <- candidate typ=relay" << QColor::fromRgba(0xFF81D4FA);
        QTest::newRow("warning") << "09:05:03.042 [warn] dropped host" << orange;
        QTest::newRow("error") << "09:05:03.042 [error] relay unreachable" << red;
        // Alpha 153 is 60 % of 255.
        QTest::newRow("other") << "09:05:03.042 [init] connecting" << QColor(255, 255, 255, 153);
    }
    void logLineColours()
    {
        QFETCH(QString, line);
        QFETCH(QColor, colour);
        QCOMPARE(ConnectionLog::colorFor(line), colour);
    }

    void logNewestFirstAndCopy()
    {
        // DebugLog is shared across the process, so it is cleared first to keep earlier entries
        // out of the counts.
        DebugLog::clear();
        ConnectionLog::copy();
        QCOMPARE(QGuiApplication::clipboard()->text(), QString()); // an empty log copies as empty text
        DebugLog::add(QStringLiteral("first"), QStringLiteral("init"));
        // An entry added without a tag shows up tagged [ice], as the checks below expect.
        DebugLog::add(QStringLiteral("second"));
        auto *log = ConnectionLog::create(nullptr, nullptr);
        QCOMPARE(log->newestFirst().size(), 2);
        // The list is newest first, so the second entry comes before the first.
        QVERIFY(log->newestFirst().first().endsWith(QStringLiteral("[ice] second")));
        ConnectionLog::copy();
        QVERIFY(QGuiApplication::clipboard()->text().endsWith(QStringLiteral("[ice] second")));
        // Clearing through ConnectionLog empties the shared log, which the existing instance then
        // shows.
        ConnectionLog::clear();
        QVERIFY(log->newestFirst().isEmpty());
    }

    void avatarsDecodeOnceAndRound()
    {
        // Null, a text without a comma, invalid base64 and valid base64 that is not an image all
        // give no image.
        QVERIFY(!RoomScreenModel::_resolveAvatarImage(std::nullopt));
        QVERIFY(!RoomScreenModel::_resolveAvatarImage(QStringLiteral("no comma here")));
        QVERIFY(!RoomScreenModel::_resolveAvatarImage(QStringLiteral("data:image/png;base64,@@not base64@@")));
        QVERIFY(!RoomScreenModel::_resolveAvatarImage(QStringLiteral("data:image/png;base64,aGVsbG8=")));
        // A data URL that cannot be decoded gives an empty source instead of a provider URL.
        QCOMPARE(RoomScreenModel::avatarSource(QStringLiteral("data:image/png;base64,aGVsbG8=")), QString());

        const QString avatar = pngDataUrl(Qt::red);
        // The decode counter covers the whole process; four resolves of the same URL raising it by
        // one shows that the first result is cached.
        const int before = RoomScreenModel::avatarDecodeCount();
        const auto image = RoomScreenModel::_resolveAvatarImage(avatar);
        QVERIFY(image);
        QCOMPARE(image->size(), QSize(8, 4));
        for (int i = 0; i < 3; ++i)
            QVERIFY(RoomScreenModel::_resolveAvatarImage(avatar));
        QCOMPARE(RoomScreenModel::avatarDecodeCount(), before + 1);

        // The provider hands it out as a circle of the asked size: corners transparent.
        const QString source = RoomScreenModel::avatarSource(avatar);
        QVERIFY(source.startsWith(QStringLiteral("image://avatars/")));
        AvatarImageProvider provider;
        QSize size;
        // The 62×62 request is honoured; corner pixel (1, 1) lies outside the circle and is
        // transparent, while centre (31, 31) keeps the source red.
        const QImage round = provider.requestImage(source.mid(16), &size, QSize(62, 62));
        QCOMPARE(size, QSize(62, 62));
        QCOMPARE(qAlpha(round.pixel(1, 1)), 0);
        QCOMPARE(QColor(round.pixel(31, 31)).rgb(), QColor(Qt::red).rgb());
        // An id the provider does not know gives a null image.
        QVERIFY(provider.requestImage(QStringLiteral("unknown"), &size, {}).isNull());
    }
};

// QTEST_MAIN creates a full GUI application, which the clipboard checks need.
QTEST_MAIN(TstRoomRules)
#include "tst_room_rules.moc"
