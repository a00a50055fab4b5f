/*
 * Maps the two style enums to and from their wire identifiers through tables whose row index
 * equals the enum value. It also converts colours to and from hex text, and reads or writes a
 * member's style record as JSON. Reading is forgiving: a missing, non-string or unknown field
 * falls back to none or no colour, so fromJson never fails. Writing sends JSON null for none
 * values and absent colours instead of leaving keys out.
 */
#include "premium_style.h"

#include <QJsonValue>
#include <array>

namespace {
struct Entry
{
    const char *id;
    const char *label;
};
// Row order must match the BubblePattern enum exactly. id() and label() index this table by the
// enum's integer value, and fromTable returns the row index as the enum, so a new pattern goes at
// the same position in both.
constexpr std::array<Entry, 9> patterns{{{"none", "بدون"},
                                         {"dots", "نقطه"},
                                         {"cross", "ضربدر"},
                                         {"diamond", "لوزی"},
                                         {"star", "ستاره"},
                                         {"heart", "قلب"},
                                         {"stripes", "خط"},
                                         {"skull", "جمجمه"},
                                         {"creeper", "کریپر"}}};
// The same rule applies to AvatarDecoration: row i is enum value i.
constexpr std::array<Entry, 10> decorations{{{"none", "بدون"},
                                             {"leaves", "برگ"},
                                             {"diamonds", "الماس"},
                                             {"fire", "آتش"},
                                             {"stars", "ستاره"},
                                             {"flowers", "گل"},
                                             {"snow", "برف"},
                                             {"crown", "تاج"},
                                             {"orbit", "مدار"},
                                             {"creeper", "کریپر"}}};

template<typename Enum, size_t N>
Enum fromTable(const std::array<Entry, N> &table, const std::optional<QString> &id)
{
    // An absent id gives row 0, and so does any id not found, including an empty one. Both tables
    // hold none in row 0.
    if (!id)
        return Enum(0);
    for (size_t i = 0; i < N; ++i) {
        // The comparison is exact and case-sensitive, so "Dots" falls back to none.
        if (*id == QLatin1String(table[i].id))
            return Enum(i);
    }
    return Enum(0);
}

std::optional<QString> textOf(const QJsonObject &json, const char *key)
{
    const QJsonValue v = json.value(QLatin1String(key));
    // Numbers, null and nested values count as absent, not as text.
    return v.isString() ? std::optional<QString>(v.toString()) : std::nullopt;
}

QJsonValue colorValue(const std::optional<QColor> &color)
{
    const auto hex = toHex(color);
    // An absent colour is written as an explicit JSON null, so the key is always present in the
    // output.
    return hex ? QJsonValue(*hex) : QJsonValue(QJsonValue::Null);
}
} // namespace

QString BubblePatternX::id(BubblePattern p) { return QLatin1String(patterns[size_t(p)].id); }
QString BubblePatternX::label(BubblePattern p) { return QString::fromUtf8(patterns[size_t(p)].label); }
BubblePattern BubblePatternX::fromId(const std::optional<QString> &id) { return fromTable<BubblePattern>(patterns, id); }

QString AvatarDecorationX::id(AvatarDecoration d) { return QLatin1String(decorations[size_t(d)].id); }
QString AvatarDecorationX::label(AvatarDecoration d) { return QString::fromUtf8(decorations[size_t(d)].label); }
AvatarDecoration AvatarDecorationX::fromId(const std::optional<QString> &id) { return fromTable<AvatarDecoration>(decorations, id); }

bool AvatarDecorationX::isAnimated(AvatarDecoration d)
{
    switch (d) {
    case AvatarDecoration::leaves:
    case AvatarDecoration::diamonds:
    case AvatarDecoration::fire:
    case AvatarDecoration::stars:
    case AvatarDecoration::snow:
    case AvatarDecoration::orbit:
        return true;
    // None, flowers, crown and creeper fall here and are static.
    default:
        return false;
    }
}

std::optional<QString> toHex(const std::optional<QColor> &color)
{
    if (!color)
        return std::nullopt;
    // rgba() packs alpha in the high byte, so the digits come out as alpha, red, green, blue:
    // opaque red 0xFFFF0000 gives "#FFFF0000". Zero padding keeps low-alpha colours at eight
    // digits.
    return QStringLiteral("#%1").arg(color->rgba(), 8, 16, QLatin1Char('0')).toUpper();
}

std::optional<QColor> parseColor(const std::optional<QString> &text)
{
    if (!text || text->isEmpty())
        return std::nullopt;
    QString digits = *text;
    digits.remove(QLatin1Char('#'));
    // Trimming happens after the '#' removal, so " #FF0000 " becomes "FF0000" and still parses.
    digits = digits.trimmed();
    // Six digits carry no alpha, so FF is prepended for full opacity: "00FF00" becomes "FF00FF00",
    // opaque green.
    if (digits.size() == 6)
        digits.prepend(QLatin1String("FF"));
    if (digits.size() != 8)
        return std::nullopt;
    bool ok = false;
    // Base-16 parsing rejects any non-hex character; eight hex digits always fit in a uint.
    const uint argb = digits.toUInt(&ok, 16);
    if (!ok)
        return std::nullopt;
    return QColor::fromRgba(argb);
}

BubbleStyle BubbleStyle::fromJson(const QJsonObject &json)
{
    BubbleStyle s;
    s.bubble_color = parseColor(textOf(json, "bubble_color"));
    s.bubble_pattern = BubblePatternX::fromId(textOf(json, "bubble_pattern"));
    s.bubble_pattern_color = parseColor(textOf(json, "bubble_pattern_color"));
    s.avatar_decoration = AvatarDecorationX::fromId(textOf(json, "avatar_decoration"));
    s.avatar_decoration_color = parseColor(textOf(json, "avatar_decoration_color"));
    return s;
}

QJsonObject BubbleStyle::toJson() const
{
    QJsonObject json;
    json.insert(QLatin1String("bubble_color"), colorValue(bubble_color));
    json.insert(QLatin1String("bubble_pattern"),
                bubble_pattern == BubblePattern::none ? QJsonValue(QJsonValue::Null) : QJsonValue(BubblePatternX::id(bubble_pattern)));
    json.insert(QLatin1String("bubble_pattern_color"), colorValue(bubble_pattern_color));
    json.insert(QLatin1String("avatar_decoration"), avatar_decoration == AvatarDecoration::none
                                                        ? QJsonValue(QJsonValue::Null)
                                                        : QJsonValue(AvatarDecorationX::id(avatar_decoration)));
    json.insert(QLatin1String("avatar_decoration_color"), colorValue(avatar_decoration_color));
    return json;
}
