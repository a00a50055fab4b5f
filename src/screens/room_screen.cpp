/*
 * Provides the view models behind the voice-room screen, built around a VoiceRoomService that
 * RoomScreenModel creates in open() and hands off in close(). Each room change signal runs
 * _onRoomChanged, which handles one-shot events and then rebuilds member rows and message rows.
 * The two list models compare the new rows with the current ones so that only the changed
 * delegates are touched. RoomRules holds the pure mappings from room data to colours, texts and
 * dialogs. A process-wide avatar cache decodes each data-URL avatar once, and AvatarImageProvider
 * serves the cached images to QML cut to a circle.
 */
#include "room_screen.h"

#include "api_service.h"
#include "call_hub.h"
#include "format_duration.h"
#include "peer_volume.h"
#include "quavel_app.h"
#include "sound_fx.h"
#include "text_direction_util.h"
#include "voice_quality.h"
#include "widgets/bubble_patterns.h"

#include <QCryptographicHash>
#include <QHash>
#include <QJsonArray>
#include <QJsonObject>
#include <QPainter>
#include <QPainterPath>
#include <QQmlEngine>
#include <QCoroTimer>

#include <chrono>
#include <cmath>

// ---------------------------------------------------------------- rules

namespace RoomRules {

StatusLook statusFor(RoomConnectionState state)
{
    switch (state) {
    case RoomConnectionState::waitingForPeers:
        return {QStringLiteral("hourglass_empty"), QStringLiteral("تنها در روم — منتظر بقیه"), QColor(255, 255, 255, 138)};
    case RoomConnectionState::connecting:
        return {QStringLiteral("sync"), QStringLiteral("در حال اتصال…"), QColor::fromRgba(RoomColors::amber)};
    case RoomConnectionState::relayed:
        return {QStringLiteral("dns"), QStringLiteral("از طریق سرور"), QColor::fromRgba(RoomColors::green)};
    case RoomConnectionState::reconnecting:
        return {QStringLiteral("sync_problem"), QStringLiteral("اتصال مجدد…"), QColor::fromRgba(RoomColors::orange)};
    case RoomConnectionState::failed:
        return {QStringLiteral("error_outline"), QStringLiteral("اتصال ناموفق"), QColor::fromRgba(RoomColors::red)};
    case RoomConnectionState::disconnected:
        return {QStringLiteral("link_off"), QStringLiteral("قطع شد"), QColor::fromRgba(RoomColors::red)};
    }
    // Reached only for a value outside the enumerators, and then gives an empty look.
    return {};
}

QColor latencyColor(int ms)
{
    // Thresholds are 0–119 ms green, 120–299 amber and 300 and above red; for example 250 ms is
    // amber.
    if (ms < 120)
        return QColor::fromRgba(RoomColors::green);
    if (ms < 300)
        return QColor::fromRgba(RoomColors::amber);
    return QColor::fromRgba(RoomColors::red);
}

QColor remainingColor(qint64 seconds)
{
    // At 60 s or less the colour is red; for example 45 s is red, 300 s is orange and 900 s is the
    // faint white.
    if (seconds <= 60)
        return QColor::fromRgba(RoomColors::red);
    if (seconds <= 600)
        return QColor::fromRgba(RoomColors::orange);
    return QColor(255, 255, 255, 97);
}

std::optional<QColor> percentChipColor(bool mutedForMe, std::optional<int> percent)
{
    // No chip is shown for a muted peer, for a peer with no stored percent or for the default
    // 100%. Otherwise 80 gives blue-grey and 150 gives amber.
    if (mutedForMe || !percent || *percent == 100)
        return std::nullopt;
    return QColor::fromRgba(*percent <= 100 ? RoomColors::blueGrey : RoomColors::amber);
}

int endDelayMs(std::optional<int> graceSeconds)
{
    // The grace period is clamped to 0–15 s. For example, 20 gives 15000 ms, −3 gives 0, and a
    // missing value gives 0, so the end timer fires on the next event-loop turn.
    return std::clamp(graceSeconds.value_or(0), 0, 15) * 1000;
}

bool isAtBottom(bool attached, double maxExtent, double offset)
{
    // With no scroll view attached the list counts as at the bottom. Otherwise a gap of at most
    // 120 px counts too; for example maxExtent 1000 and offset 900 leave 100, which is at the
    // bottom.
    return !attached || maxExtent - offset <= 120;
}

BubbleLook bubbleLookFor(const BubbleStyle &style, bool own, const QColor &accent)
{
    BubbleLook look;
    // A custom bubble colour sets the text colour for contrast, and the author line uses the same
    // colour at 85% of its alpha.
    if (style.bubble_color) {
        look.fill = *style.bubble_color;
        look.text = textColorFor(*style.bubble_color);
        look.author = look.text;
        look.author.setAlphaF(look.text.alphaF() * 0.85);
    } else {
        QColor panel = QColor::fromRgba(RoomColors::panel);
        panel.setAlphaF(0.92);
        // Without a custom colour, own bubbles take the accent fill with ink text, and other
        // bubbles take the panel colour at 92% opacity with the author name in the accent.
        look.fill = own ? accent : panel;
        look.text = own ? QColor::fromRgba(RoomColors::ink) : QColor(Qt::white);
        look.author = accent;
    }
    look.pattern = BubblePatternX::id(style.bubble_pattern);
    look.patternColor = style.bubble_pattern_color.value_or(QColor::fromRgba(defaultPatternColor));
    return look;
}

QString quotedText(const std::optional<QString> &content)
{
    // A missing or empty quoted content shows a fixed placeholder text instead of an empty quote.
    return content && !content->isEmpty() ? *content : QStringLiteral("پیام حذفشده");
}

EndDialog endDialogFor(RoomEndReason reason, std::optional<int> secondsUntilReset, const QColor &accent)
{
    switch (reason) {
    case RoomEndReason::quotaExhausted:
        // Only the quota case sets the last field to true, the flag that the screen passes on as
        // offersPremium. Its body adds the time until reset when the room knows it.
        return {QStringLiteral("hourglass_disabled"), QColor::fromRgba(RoomColors::orange),
                QStringLiteral("سهمیهی امروز تموم شد"),
                QStringLiteral("زمان رایگان امروزت تموم شد. ")
                    + (secondsUntilReset ? QStringLiteral("سهمیهی بعدی تا %1 دیگه شارژ میشه.").arg(formatDuration(*secondsUntilReset))
                                         : QStringLiteral("فردا دوباره شارژ میشه.")),
                true};
    case RoomEndReason::banned:
        return {QStringLiteral("block"), QColor::fromRgba(RoomColors::red), QStringLiteral("از این روم مسدود شدی"),
                QStringLiteral("مدیر این روم دسترسی تو رو مسدود کرد. تا وقتی رفع مسدودیت نکنه نمیتونی برگردی. رومهای دیگه بدون تغییرن."),
                false};
    case RoomEndReason::kicked:
        return {QStringLiteral("logout"), QColor::fromRgba(RoomColors::orange), QStringLiteral("از روم بیرون آورده شدی"),
                QStringLiteral("مدیر روم تو رو بیرون آورد. میتونی دوباره وارد شی."), false};
    case RoomEndReason::sessionReplaced:
        return {QStringLiteral("devices"), accent, QStringLiteral("از دستگاه دیگهای وارد شدی"),
                QStringLiteral("این حساب روی یه دستگاه دیگه وارد شد. هر حساب فقط میتونه همزمان روی یک دستگاه فعال باشه."),
                false};
    }
    // Reached only for a value outside the enumerators.
    return {};
}

std::optional<ChatMessage> messageFromJson(const QJsonValue &value)
{
    if (!value.isObject())
        return std::nullopt;
    const QJsonObject o = value.toObject();
    const QJsonValue username = o.value(QLatin1String("username"));
    const QJsonValue content = o.value(QLatin1String("content"));
    const QJsonValue created = o.value(QLatin1String("created_at"));
    // An entry with a missing or mistyped username, content or created_at gives no message. The
    // optional fields below never reject an entry.
    if (!username.isString() || !content.isString() || !created.isDouble())
        return std::nullopt;
    auto optionalInt = [&](const char *key) -> std::optional<qint64> {
        const QJsonValue v = o.value(QLatin1String(key));
        // Only a finite number counts; any other value, or a missing key, leaves the field empty.
        if (!v.isDouble() || !std::isfinite(v.toDouble()))
            return std::nullopt;
        // Fractions are truncated toward zero, so 12.9 gives 12 and −3.7 gives −3.
        return qint64(std::trunc(v.toDouble()));
    };
    auto optionalText = [&](const char *key) -> std::optional<QString> {
        const QJsonValue v = o.value(QLatin1String(key));
        return v.isString() ? std::optional<QString>(v.toString()) : std::nullopt;
    };
    ChatMessage message;
    message.username = username.toString();
    message.content = content.toString();
    message.createdAt = created.toDouble();
    message.id = optionalInt("id");
    message.replyTo = optionalInt("reply_to");
    message.replyUsername = optionalText("reply_username");
    message.replyContent = optionalText("reply_content");
    return message;
}

} // namespace RoomRules

// ---------------------------------------------------------------- avatars

namespace {
// One row of a list model as role name → value, for QML and tests.
QVariantMap rowAsMap(const QAbstractListModel &model, int row)
{
    QVariantMap map;
    // An out-of-range row gives an empty map, not an error.
    if (row < 0 || row >= model.rowCount())
        return map;
    const auto names = model.roleNames();
    for (auto it = names.begin(); it != names.end(); ++it)
        map.insert(QString::fromLatin1(it.value()), model.data(model.index(row), it.key()));
    return map;
}
// Process-wide and filled only by avatarEntry. The code here only adds entries, so each distinct
// avatar text is decoded at most once for the life of the process.
struct AvatarCache {
    struct Entry {
        QImage image; // null when the text did not decode
        QString key;  // the provider's name for it
    };
    // By the whole avatar text.
    QHash<QString, Entry> byText;
    // The images that decoded, indexed by their provider key; this is the only table that
    // AvatarImageProvider reads.
    QHash<QString, QImage> byKey;
    // Counts real decode attempts; a cache hit does not raise it.
    int decodes = 0;
};

AvatarCache &avatarCache()
{
    static AvatarCache cache;
    return cache;
}

// The cache entry of a text, decoded on first use; null for a text that is no data URL.
const AvatarCache::Entry *avatarEntry(const std::optional<QString> &text)
{
    // A text without a comma cannot be a data URL, so it is neither decoded nor cached.
    if (!text || !text->contains(QLatin1Char(',')))
        return nullptr;
    AvatarCache &cache = avatarCache();
    auto it = cache.byText.constFind(*text);
    if (it == cache.byText.constEnd()) {
        // Texts that fail to decode are cached too, with a null image and an empty key, so they
        // are not decoded again.
        ++cache.decodes;
        // Everything after the last comma is taken as the base64 payload, and any base64 error
        // makes the decode fail.
        const QByteArray base64 = text->mid(text->lastIndexOf(QLatin1Char(',')) + 1).toLatin1();
        const auto decoded = QByteArray::fromBase64Encoding(base64, QByteArray::AbortOnBase64DecodingErrors);
        AvatarCache::Entry entry;
        if (decoded)
            entry.image = QImage::fromData(*decoded);
        if (!entry.image.isNull()) {
            // The key is the SHA-1 of the whole text, so equal texts share one image and the key
            // stays short enough for an image URL.
            entry.key = QString::fromLatin1(QCryptographicHash::hash(text->toUtf8(), QCryptographicHash::Sha1).toHex());
            cache.byKey.insert(entry.key, entry.image);
        }
        it = cache.byText.insert(*text, entry);
    }
    // The pointer stays valid only until the next insert into byText, so callers read it at once
    // and do not keep it.
    return &*it;
}
} // namespace

std::optional<QImage> RoomScreenModel::_resolveAvatarImage(const std::optional<QString> &text)
{
    const AvatarCache::Entry *entry = avatarEntry(text);
    if (!entry || entry->image.isNull())
        return std::nullopt;
    return entry->image;
}

QString RoomScreenModel::avatarSource(const std::optional<QString> &text)
{
    const AvatarCache::Entry *entry = avatarEntry(text);
    if (!entry || entry->image.isNull())
        return {};
    // The URL names the provider and the text's key; requestImage finds the image again in byKey
    // through that key.
    return QStringLiteral("image://%1/%2").arg(QLatin1String(AvatarImageProvider::name), entry->key);
}

int RoomScreenModel::avatarDecodeCount()
{
    return avatarCache().decodes;
}

AvatarImageProvider::AvatarImageProvider() : QQuickImageProvider(QQuickImageProvider::Image) {}

QImage AvatarImageProvider::requestImage(const QString &id, QSize *size, const QSize &requestedSize)
{
    // Cut to a circle here: the software renderer has no masks, and every avatar is round.
    const QImage source = avatarCache().byKey.value(id);
    // An unknown key gives a null image and reports an empty size.
    if (source.isNull()) {
        if (size)
            *size = {};
        return {};
    }
    // Takes the largest centred square. For example, a 300×200 source gives side 200, cropped from
    // x 50 and y 0.
    const int side = std::min(source.width(), source.height());
    // Without a usable requested size the output is side×side; a requested size is filled exactly,
    // without keeping the aspect ratio.
    const QSize out = requestedSize.isValid() && !requestedSize.isEmpty() ? requestedSize : QSize(side, side);
    const QImage square = source.copy((source.width() - side) / 2, (source.height() - side) / 2, side, side)
                              .scaled(out, Qt::IgnoreAspectRatio, Qt::SmoothTransformation);
    // Starts from a fully transparent image, so everything outside the clipping ellipse stays
    // transparent.
    QImage round(out, QImage::Format_ARGB32_Premultiplied);
    round.fill(Qt::transparent);
    QPainter painter(&round);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setRenderHint(QPainter::SmoothPixmapTransform);
    QPainterPath circle;
    circle.addEllipse(QRectF(QPointF(0, 0), QSizeF(out)));
    painter.setClipPath(circle);
    painter.drawImage(0, 0, square);
    painter.end();
    if (size)
        *size = out;
    return round;
}

// ---------------------------------------------------------------- members

int RoomMemberModel::rowCount(const QModelIndex &parent) const
{
    return parent.isValid() ? 0 : int(m_rows.size());
}

QHash<int, QByteArray> RoomMemberModel::roleNames() const
{
    return {{NameRole, "name"},
            {IsSelfRole, "isSelf"},
            {MutedForMeRole, "mutedForMe"},
            {PercentRole, "percent"},
            {ChipColorRole, "chipColor"},
            {HintRole, "hint"},
            {AvatarSourceRole, "avatarSource"},
            {AnimatedAvatarRole, "animatedAvatar"},
            {DecorationRole, "decoration"},
            {DecorationColorRole, "decorationColor"},
            {LevelRole, "level"},
            {InitialRole, "initial"}};
}

QVariant RoomMemberModel::data(const QModelIndex &index, int role) const
{
    // Checks the row against the upper bound only; together with isValid this is enough for
    // indexes this flat model creates.
    if (!index.isValid() || index.row() >= m_rows.size())
        return {};
    const Row &r = m_rows[index.row()];
    switch (role) {
    case NameRole: return r.name;
    case IsSelfRole: return r.isSelf;
    case MutedForMeRole: return r.mutedForMe;
    // A missing percent or chip colour is returned as an invalid QVariant, which QML reads as
    // undefined.
    case PercentRole: return r.percent ? QVariant(*r.percent) : QVariant();
    case ChipColorRole: return r.chipColor ? QVariant(*r.chipColor) : QVariant();
    case HintRole: return r.hint;
    case AvatarSourceRole: return r.avatarSource;
    case AnimatedAvatarRole: return r.animatedAvatar;
    case DecorationRole: return r.decoration;
    case DecorationColorRole: return r.decorationColor;
    case LevelRole: return r.level;
    // The initial is the first character upper-cased, or "?" for an empty name.
    case InitialRole: return r.name.isEmpty() ? QStringLiteral("?") : r.name.left(1).toUpper();
    }
    return {};
}

QVariantMap RoomMemberModel::get(int row) const
{
    return rowAsMap(*this, row);
}

bool RoomMemberModel::anyDecorated() const
{
    return m_anyDecorated;
}

void RoomMemberModel::setRows(const QList<Row> &rows)
{
    // A decoration counts only when it is neither empty nor the id "none".
    const bool decorated = std::any_of(rows.begin(), rows.end(), [](const Row &r) {
        return !r.decoration.isEmpty() && r.decoration != QLatin1String("none");
    });
    const bool decorationChanges = decorated != m_anyDecorated;
    m_anyDecorated = decorated;
    // countChanged is also emitted when only the anyDecorated flag changes, so anything bound
    // through that signal sees the new flag.
    if (decorationChanges)
        emit countChanged();
    // The member set is treated as the same only when each position has the same name and self
    // flag; a reorder also counts as different.
    bool sameMembers = rows.size() == m_rows.size();
    for (qsizetype i = 0; sameMembers && i < rows.size(); ++i)
        sameMembers = rows[i].name == m_rows[i].name && rows[i].isSelf == m_rows[i].isSelf;
    if (!sameMembers) {
        // Arrivals and departures are rare; levels change every few hundred milliseconds
        // and take the path below, which keeps the delegates and their animations.
        const bool countChanges = rows.size() != m_rows.size();
        // A reset rebuilds every delegate, so it is used only when the member set changed.
        beginResetModel();
        m_rows = rows;
        endResetModel();
        if (countChanges)
            emit countChanged();
        return;
    }
    for (qsizetype i = 0; i < rows.size(); ++i) {
        // Unchanged rows are skipped, so a level update touches only the delegates whose values
        // moved.
        if (rows[i] == m_rows[i])
            continue;
        m_rows[i] = rows[i];
        emit dataChanged(index(int(i)), index(int(i)));
    }
}

// ---------------------------------------------------------------- messages

namespace {
// The same message, perhaps with a different look or quote: what stays when the
// quoted message is deleted or a style arrives.
bool sameMessage(const RoomMessageModel::Row &a, const RoomMessageModel::Row &b)
{
    const ChatMessage &x = a.message;
    const ChatMessage &y = b.message;
    return x.id == y.id && x.username == y.username && x.content == y.content && x.createdAt == y.createdAt
           && x.replyTo == y.replyTo;
}
} // namespace

int RoomMessageModel::rowCount(const QModelIndex &parent) const
{
    return parent.isValid() ? 0 : int(m_rows.size());
}

QHash<int, QByteArray> RoomMessageModel::roleNames() const
{
    return {{MessageIdRole, "messageId"},     {AuthorRole, "author"},
            {ContentRole, "content"},         {OwnRole, "own"},
            {RtlRole, "rtl"},                 {FillRole, "fill"},
            {TextColorRole, "textColor"},     {AuthorColorRole, "authorColor"},
            {PatternRole, "pattern"},         {PatternColorRole, "patternColor"},
            {HasQuoteRole, "hasQuote"},       {QuoteAuthorRole, "quoteAuthor"},
            {QuoteTextRole, "quoteText"},     {QuoteRtlRole, "quoteRtl"},
            {CanDeleteRole, "canDelete"}};
}

QVariant RoomMessageModel::data(const QModelIndex &index, int role) const
{
    if (!index.isValid() || index.row() >= m_rows.size())
        return {};
    const Row &r = m_rows[index.row()];
    const ChatMessage &m = r.message;
    // A quote is shown only when the message has both the id and the author of the message it
    // replies to.
    const bool hasQuote = m.replyTo && m.replyUsername;
    switch (role) {
    // A message without an id is returned as an explicit null, which QML sees as null;
    // setReplyTarget and deleteConfirmed both test for it.
    case MessageIdRole: return m.id ? QVariant(*m.id) : QVariant::fromValue(nullptr);
    case AuthorRole: return m.username;
    case ContentRole: return m.content;
    case OwnRole: return r.own;
    case RtlRole: return TextDirectionUtil::forMessage(m.content) == Qt::RightToLeft;
    case FillRole: return r.look.fill;
    case TextColorRole: return r.look.text;
    case AuthorColorRole: return r.look.author;
    case PatternRole: return r.look.pattern;
    case PatternColorRole: return r.look.patternColor;
    case HasQuoteRole: return hasQuote;
    case QuoteAuthorRole: return hasQuote ? *m.replyUsername : QString();
    case QuoteTextRole: return hasQuote ? RoomRules::quotedText(m.replyContent) : QString();
    case QuoteRtlRole:
        return hasQuote && TextDirectionUtil::forMessage(RoomRules::quotedText(m.replyContent)) == Qt::RightToLeft;
    case CanDeleteRole: return r.canDelete;
    }
    return {};
}

QVariantMap RoomMessageModel::get(int row) const
{
    return rowAsMap(*this, row);
}

void RoomMessageModel::setRows(const QList<Row> &rows)
{
    // oldCount and n hold the same value; oldCount is kept for the countChanged check at the end.
    const int oldCount = int(m_rows.size());
    const int n = int(m_rows.size());
    const int m = int(rows.size());
    int prefix = 0;
    // The common prefix and suffix are compared with sameMessage, so a row whose only change is
    // its look or quote stays in place and is updated by dataChanged below.
    while (prefix < n && prefix < m && sameMessage(m_rows[prefix], rows[prefix]))
        ++prefix;
    int suffix = 0;
    // The suffix never reaches into the prefix. For example, old [A,B,C,D] and new [A,C,D] give
    // prefix 1 and suffix 2, so the old middle is [B] and the new middle is empty.
    while (suffix < n - prefix && suffix < m - prefix && sameMessage(m_rows[n - 1 - suffix], rows[m - 1 - suffix]))
        ++suffix;
    const int oldEnd = n - suffix; // old middle: [prefix, oldEnd)
    const int newEnd = m - suffix; // new middle: [prefix, newEnd)

    // Deletions keep the other rows: when the new middle is what is left of the old one,
    // only the missing rows go.
    QList<int> unmatched;
    // The new middle can be a subsequence of the old one only if it is no longer than the old
    // middle.
    bool onlyRemovals = newEnd - prefix <= oldEnd - prefix;
    if (onlyRemovals) {
        int j = prefix;
        // Walks the old middle in order, matching it against the new middle. Any old row that is
        // not the next expected new row is marked for removal.
        for (int i = prefix; i < oldEnd; ++i) {
            if (j < newEnd && sameMessage(m_rows[i], rows[j]))
                ++j;
            else
                unmatched.append(i);
        }
        // The walk fails if some new rows were never matched, for example when a deletion and a
        // new message arrive together.
        onlyRemovals = j == newEnd;
    }
    if (onlyRemovals) {
        // Removing from the highest index down keeps the smaller indexes in unmatched valid.
        for (qsizetype k = unmatched.size() - 1; k >= 0; --k) {
            const int at = unmatched[k];
            beginRemoveRows({}, at, at);
            m_rows.removeAt(at);
            endRemoveRows();
        }
    } else {
        // Otherwise the whole old middle is replaced. For example, appending C to [A,B] gives
        // prefix 2, suffix 0 and newEnd 3, so this is a single insert at row 2.
        if (oldEnd > prefix) {
            beginRemoveRows({}, prefix, oldEnd - 1);
            m_rows.remove(prefix, oldEnd - prefix);
            endRemoveRows();
        }
        if (newEnd > prefix) {
            beginInsertRows({}, prefix, newEnd - 1);
            for (int i = prefix; i < newEnd; ++i)
                m_rows.insert(i, rows[i]);
            endInsertRows();
        }
    }
    Q_ASSERT(m_rows.size() == rows.size());
    // With positions now aligned, rows that are the same message but differ in look, ownership,
    // delete right or quote text are updated in place.
    for (int i = 0; i < m; ++i) {
        if (m_rows[i] == rows[i])
            continue;
        m_rows[i] = rows[i];
        emit dataChanged(index(i), index(i));
    }
    if (oldCount != m)
        emit countChanged();
}

// ---------------------------------------------------------------- screen

RoomScreenModel::RoomScreenModel(QObject *parent) : QObject(parent)
{
    // The end dialog is shown once, after a delay, so this timer must not repeat.
    m_endTimer.setSingleShot(true);
}

RoomScreenModel::~RoomScreenModel()
{
    // close() returns at once if it already ran, so closing from both the view and here is
    // harmless.
    close();
}

void RoomScreenModel::setAccent(const QColor &accent)
{
    if (accent == m_accent)
        return;
    m_accent = accent;
    emit accentChanged();
    // Bubble fills and author colours come from the accent, so the message rows are rebuilt.
    rebuildMessages();
}

void RoomScreenModel::open()
{
    // A closed model cannot be opened again, and a second open() does nothing.
    if (m_open || m_closed)
        return;
    QuavelApp *app = QuavelApp::instance();
    if (!app)
        return;
    // The provider is added only if this engine has none under that name yet, so several room
    // screens share one provider.
    if (QQmlEngine *engine = qmlEngine(this); engine && !engine->imageProvider(QLatin1String(AvatarImageProvider::name)))
        engine->addImageProvider(QLatin1String(AvatarImageProvider::name), new AvatarImageProvider);

    QString token = m_token;
    // When no token was set on the model, the service's current session token is used, or an empty
    // string if there is none.
    if (token.isEmpty())
        token = app->api()->token().value_or(QString());
    // The room is a child of this model until close() hands it to the application or to its own
    // deleteLater.
    m_room = new VoiceRoomService(app->audioDevices(), m_groupId, m_username, app->voiceQuality(), token,
                                  app->peerVolumes(), app->roomEnvironment(), this);
    m_open = true;

    // Once a quota status exists (QuotaService), a status that grants neither a
    // subscription nor unlimited time restricts the voice quality to the free tiers here:
    // app->voiceQuality()->enforceFreeTier(). Until then no status is known and nothing
    // is restricted.

    connect(m_room, &VoiceRoomService::changed, this, &RoomScreenModel::_onRoomChanged);
    // The per-member volumes show as chips and badges.
    connect(app->peerVolumes(), &PeerVolumeSettings::changed, this, &RoomScreenModel::rebuildMembers);
    connect(&m_endTimer, &QTimer::timeout, this, [this] {
        // After close() the timer is stopped, but this check still drops a timeout once the room
        // is gone.
        if (!m_open || !m_room)
            return;
        // Once a quota service exists it is asked to refresh here as well.
        const RoomRules::EndDialog d = RoomRules::endDialogFor(m_endReason, m_room->secondsUntilReset(), m_accent);
        emit callEnded({{QStringLiteral("reason"), int(m_endReason)},
                        {QStringLiteral("icon"), d.icon},
                        {QStringLiteral("iconColor"), d.iconColor},
                        {QStringLiteral("title"), d.title},
                        {QStringLiteral("body"), d.body},
                        {QStringLiteral("offersPremium"), d.offersPremium}});
    });

    // The screen waits for neither: the room reports through its state.
    [](QPointer<VoiceRoomService> room) -> QCoro::Task<void> {
        try {
            co_await room->connect();
        } catch (...) {
            // A microphone that cannot open is in the connection log; the room stays alone.
        }
    }(m_room);
    // History loads in parallel with the connection; _loadHistory rechecks that the screen is
    // still open after its request.
    _loadHistory();

    QPointer<RoomScreenModel> self(this);
    QPointer<VoiceRoomService> room(m_room);
    // The hub receives a leave action that captures only guarded pointers, so calling it after
    // this screen or the room is gone ends at once.
    CallHub::instance()->registerRoom(
        m_room,
        [self, room]() -> QCoro::Task<void> {
            if (!self || !room)
                co_return;
            emit self->leaveRequested();
            // The view closes the screen, which disposes the room; the action ends once the
            // room has left and gone, so a quit right after does not cut the farewell short.
            for (int waited = 0; room && room->isDisposed() && waited < 3000; waited += 25)
                co_await QCoro::sleepFor(std::chrono::milliseconds(25));
        },
        m_groupName);

    // The member and message models are filled only after m_room is set and m_open is true,
    // because both rebuilds return early without a room.
    emit openChanged();
    rebuildMembers();
    rebuildMessages();
    emit changed();
}

void RoomScreenModel::close()
{
    if (m_closed)
        return;
    // m_closed is set first, so the destructor and any later call find the work done.
    m_closed = true;
    const bool wasOpen = m_open;
    m_open = false;
    m_endTimer.stop();
    if (m_room) {
        VoiceRoomService *room = m_room;
        CallHub::instance()->unregister(room);
        // After this, signals from the leaving room no longer reach the screen.
        disconnect(room, nullptr, this, nullptr);
        // The room finishes leaving on its own time, after this screen is gone; it may
        // also finish at once, inside dispose().
        if (QuavelApp *app = QuavelApp::instance())
            app->keepUntilLeft(room);
        else
            connect(room, &VoiceRoomService::left, room, &QObject::deleteLater);
        // The hand-off above comes before dispose(), because the room may finish leaving inside
        // dispose() and its left signal would otherwise be missed.
        room->dispose();
        m_room = nullptr;
    }
    if (QuavelApp *app = QuavelApp::instance())
        disconnect(app->peerVolumes(), nullptr, this, nullptr);
    // Once a quota service exists it is refreshed here.
    if (wasOpen)
        emit openChanged();
}

void RoomScreenModel::_onRoomChanged()
{
    if (!m_open || !m_room)
        return;
    VoiceRoomService *room = m_room;

    // 1. New or removed messages: follow the end only when the list was at its end.
    const int count = int(room->messages().size());
    // m_atBottom is the value from the last onScroll call, taken before any new rows are laid out.
    if (count != m_lastMessageCount) {
        const bool wasAtBottom = m_atBottom;
        m_lastMessageCount = count;
        if (wasAtBottom)
            emit scrollToBottomRequested(false);
    }

    // 3. The end of the call, acted on once.
    if (room->endReason() && !m_endHandled) {
        // m_endHandled stays set, so later changes with the same end reason do not restart the
        // timer.
        m_endHandled = true;
        m_endReason = *room->endReason();
        m_endTimer.start(RoomRules::endDelayMs(room->graceSeconds()));
    }

    // 4. A quality notice replaces the shown one; each expires after 5 s unless replaced.
    if (const auto notice = room->notice()) {
        // The notice is consumed at once, so the next change signal does not show it again.
        room->consumeNotice();
        m_shownNotice = notice;
        // Each notice gets a new serial, and its expiry timer acts only if no newer notice has
        // come. For example, notice A at 0 s and B at 3 s: A's timer at 5 s sees an old serial and
        // does nothing, and B's timer clears it at 8 s.
        const quint64 serial = ++m_noticeSerial;
        if (QuavelApp *app = QuavelApp::instance(); app && app->voiceQuality()->sfxEnabled()) {
            if (notice->isDowngrade)
                SoundFx::qualityDown();
            else
                SoundFx::qualityUp();
        }
        QTimer::singleShot(noticeDurationMs, this, [this, serial] {
            if (!m_open || serial != m_noticeSerial || !m_shownNotice)
                return;
            m_shownNotice.reset();
            emit noticeChanged();
        });
        emit noticeChanged();
    }

    // 5–7. One-shot texts, each shown once, after the current frame.
    auto later = [this](const QString &text, int ms) {
        // The text is delivered on a later event-loop turn and dropped if the screen closed in
        // between.
        QTimer::singleShot(0, this, [this, text, ms] {
            if (m_open)
                emit transientMessage(text, ms);
        });
    };
    // Each consume call returns the text only once, so every message is shown a single time.
    if (const auto text = room->consumeJoinBlocked())
        later(*text, 5000);
    if (const auto text = room->consumeScreenShareError())
        later(*text, 4000);
    if (const auto text = room->consumeModerationMessage())
        later(*text, 4000);

    // 8. Redraw.
    rebuildMembers();
    rebuildMessages();
    emit changed();
}

void RoomScreenModel::rebuildMembers()
{
    if (!m_room)
        return;
    QuavelApp *app = QuavelApp::instance();
    PeerVolumeSettings *volumes = app ? app->peerVolumes() : nullptr;
    QList<RoomMemberModel::Row> rows;
    // Decoration, its colour and the animated flag come from the room's style for the name, for
    // the self row and for peers alike.
    auto styled = [&](RoomMemberModel::Row row) {
        const BubbleStyle style = m_room->styleFor(row.name);
        row.decoration = AvatarDecorationX::id(style.avatar_decoration);
        row.decorationColor = style.avatar_decoration_color.value_or(QColor::fromRgba(defaultDecorationColor));
        row.animatedAvatar = m_room->hasAnimatedAvatar(row.name);
        return row;
    };
    RoomMemberModel::Row self;
    self.name = m_username;
    self.isSelf = true;
    // Levels are clamped to 0–1 before they reach the view.
    self.level = std::clamp(m_room->myLevel(), 0.0, 1.0);
    self.avatarSource = avatarSource(app ? app->api()->avatarUrl() : std::nullopt);
    // The self row is always first and has no volume percent, chip or hint; peers follow in the
    // order the room lists them.
    rows.append(styled(self));
    const auto avatars = m_room->avatars();
    const auto levels = m_room->peerLevels();
    for (const QString &name : m_room->peers()) {
        RoomMemberModel::Row row;
        row.name = name;
        row.mutedForMe = volumes && volumes->isMuted(name);
        if (volumes)
            row.percent = volumes->percentFor(name);
        row.chipColor = RoomRules::percentChipColor(row.mutedForMe, row.percent);
        row.hint = row.mutedForMe ? QStringLiteral("بیصدا برای تو") : QStringLiteral("نگهدار برای تنظیم صدا");
        // A peer with no reported level shows 0.
        row.level = std::clamp(levels.value(name, 0.0), 0.0, 1.0);
        row.avatarSource = avatarSource(avatars.value(name));
        rows.append(styled(row));
    }
    m_members.setRows(rows);
}

void RoomScreenModel::rebuildMessages()
{
    if (!m_room)
        return;
    QList<RoomMessageModel::Row> rows;
    const auto messages = m_room->messages();
    rows.reserve(messages.size());
    // Styles are looked up once per author in each rebuild and reused for that author's other
    // messages.
    QHash<QString, BubbleStyle> styles;
    for (const ChatMessage &message : messages) {
        RoomMessageModel::Row row;
        row.message = message;
        row.own = message.username == m_username;
        auto style = styles.constFind(message.username);
        if (style == styles.constEnd())
            style = styles.insert(message.username, m_room->styleFor(message.username));
        row.look = RoomRules::bubbleLookFor(*style, row.own, m_accent);
        // Deletion is offered only for messages that have an id and whose author the room allows
        // this user to delete.
        row.canDelete = message.id.has_value() && m_room->canDeleteMessageFrom(message.username);
        rows.append(row);
    }
    m_messages.setRows(rows);
}

QCoro::Task<void> RoomScreenModel::_loadHistory()
{
    QPointer<RoomScreenModel> self(this);
    QuavelApp *app = QuavelApp::instance();
    QList<ChatMessage> history;
    bool ok = app != nullptr;
    if (ok) {
        try {
            const QJsonArray reply = co_await app->api()->groupMessages(m_groupId);
            for (const QJsonValue &value : reply) {
                const auto message = RoomRules::messageFromJson(value);
                // One malformed entry discards the whole history; nothing is prepended.
                if (!message) {
                    ok = false;
                    break;
                }
                history.append(*message);
            }
        } catch (...) {
            ok = false;
        }
    }
    // The model may have closed or been destroyed during the request, so nothing is touched unless
    // it is still open with a room.
    if (!self || !self->m_open || !self->m_room)
        co_return;
    if (ok)
        m_room->prependMessages(history);
    // The loading flag clears on failure too; the scroll to the end is requested only when history
    // was added.
    m_historyLoading = false;
    emit historyLoadingChanged();
    if (ok)
        emit scrollToBottomRequested(false);
}

void RoomScreenModel::toggleMute()
{
    if (m_room)
        m_room->toggleMute();
}

void RoomScreenModel::toggleDeafen()
{
    if (m_room)
        m_room->toggleDeafen();
}

void RoomScreenModel::togglePeerMute(const QString &name)
{
    // Own-name requests are ignored; only peers can be muted locally.
    if (m_room && name != m_username)
        m_room->togglePeerMute(name);
}

bool RoomScreenModel::sendChat(const QString &text)
{
    // Text made only of whitespace is rejected and leaves the reply target as it is.
    if (text.trimmed().isEmpty())
        return false;
    if (m_room)
        m_room->sendChat(text, m_replyTarget ? m_replyTarget->id : std::nullopt);
    // The reply target is cleared after any accepted send, even when there is no room.
    if (m_replyTarget) {
        m_replyTarget.reset();
        emit replyTargetChanged();
    }
    emit scrollToBottomRequested(false);
    return true;
}

void RoomScreenModel::setReplyTarget(const QVariantMap &message)
{
    if (message.isEmpty())
        return;
    ChatMessage target;
    const QVariant id = message.value(QStringLiteral("messageId"));
    // The map comes from a message row's get(), so messageId may be the explicit null of a message
    // without an id; the target then has no id.
    if (id.isValid() && !id.isNull())
        target.id = id.toLongLong();
    target.username = message.value(QStringLiteral("author")).toString();
    target.content = message.value(QStringLiteral("content")).toString();
    m_replyTarget = target;
    emit replyTargetChanged();
}

void RoomScreenModel::clearReplyTarget()
{
    if (!m_replyTarget)
        return;
    m_replyTarget.reset();
    emit replyTargetChanged();
}

void RoomScreenModel::deleteConfirmed(const QVariant &messageId)
{
    // A null or missing id, as given for messages without an id, is ignored.
    if (!messageId.isValid() || messageId.isNull())
        return;
    const qint64 id = messageId.toLongLong();
    if (m_room)
        m_room->deleteMessage(id);
    // A reply aimed at the deleted message is dropped together with it.
    if (m_replyTarget && m_replyTarget->id == id) {
        m_replyTarget.reset();
        emit replyTargetChanged();
    }
}

void RoomScreenModel::onScroll(bool attached, double maxExtent, double offset)
{
    m_atBottom = RoomRules::isAtBottom(attached, maxExtent, offset);
    // The signal fires only when the jump-to-latest flag actually flips, not on every scroll step.
    if (m_showJumpToLatest == !m_atBottom)
        return;
    m_showJumpToLatest = !m_atBottom;
    emit showJumpToLatestChanged();
}

int RoomScreenModel::pendingEndDelayMs() const
{
    // Gives -1 when no end delay is pending, otherwise the delay the timer was started with.
    return m_endTimer.isActive() ? m_endTimer.interval() : -1;
}

bool RoomScreenModel::replyRtl() const
{
    return m_replyTarget && TextDirectionUtil::forMessage(m_replyTarget->content) == Qt::RightToLeft;
}

// ---------------------------------------------------------------- view values

QString RoomScreenModel::statusIcon() const
{
    // Before the room exists the status shows as connecting.
    return RoomRules::statusFor(m_room ? m_room->state() : RoomConnectionState::connecting).icon;
}

QString RoomScreenModel::statusText() const
{
    return RoomRules::statusFor(m_room ? m_room->state() : RoomConnectionState::connecting).text;
}

QColor RoomScreenModel::statusColor() const
{
    return RoomRules::statusFor(m_room ? m_room->state() : RoomConnectionState::connecting).color;
}

QString RoomScreenModel::latencyText() const
{
    const auto ms = m_room ? m_room->latencyMs() : std::nullopt;
    return ms ? QStringLiteral("%1ms").arg(*ms) : QString();
}

QColor RoomScreenModel::latencyColor() const
{
    const auto ms = m_room ? m_room->latencyMs() : std::nullopt;
    // With no latency known, 0 is used, which gives green.
    return RoomRules::latencyColor(ms.value_or(0));
}

QString RoomScreenModel::remainingText() const
{
    const auto s = m_room ? m_room->remainingSeconds() : std::nullopt;
    return s ? formatDuration(*s) : QString();
}

QColor RoomScreenModel::remainingColor() const
{
    const auto s = m_room ? m_room->remainingSeconds() : std::nullopt;
    // With no remaining time known, 0 is used, which gives red.
    return RoomRules::remainingColor(s.value_or(0));
}

// The count includes the local user, so a screen without a room reports 1.
int RoomScreenModel::memberCount() const { return m_room ? int(m_room->peers().size()) + 1 : 1; }
int RoomScreenModel::bitrateKbps() const { return m_room ? m_room->bitrateKbps() : 0; }
bool RoomScreenModel::iAmSharing() const { return m_room && m_room->iAmSharing(); }
bool RoomScreenModel::canScreenShare() const { return m_room && m_room->canScreenShare(); }
bool RoomScreenModel::showBansDot() const { return m_room && m_room->canModerate() && !m_room->bans().isEmpty(); }
bool RoomScreenModel::relayFailed() const { return m_room && m_room->relayFailed(); }

bool RoomScreenModel::showRemoteScreen() const
{
    if (!m_room)
        return false;
    const auto sharer = m_room->sharer();
    // The remote screen is shown only when someone other than the local user shares and a screen
    // from that sharer is present.
    return sharer && *sharer != m_username && m_room->remoteScreens().contains(*sharer);
}

bool RoomScreenModel::roomMutedMe() const { return m_room && m_room->roomMuted().contains(m_username); }

bool RoomScreenModel::quotaBanner() const
{
    // The banner needs both a warning level and a known remaining time.
    return m_room && m_room->quotaWarningLevel() && m_room->remainingSeconds();
}

bool RoomScreenModel::quotaCritical() const
{
    // With no remaining time known, 0 is used, so any room without a quota figure counts as
    // critical.
    return m_room && m_room->remainingSeconds().value_or(0) <= 60;
}

QString RoomScreenModel::quotaText() const
{
    const auto s = m_room ? m_room->remainingSeconds() : std::nullopt;
    return s ? QStringLiteral("%1 از سهمیهی امروزت مونده").arg(formatDuration(*s)) : QString();
}

bool RoomScreenModel::isMuted() const { return m_room && m_room->isMuted(); }
bool RoomScreenModel::isDeafened() const { return m_room && m_room->isDeafened(); }
