#pragma once

#include <QColor>
#include <QJsonObject>
#include <QString>
#include <optional>

// The vocabulary of personal styles: bubble patterns and avatar decorations with their
// wire identifiers and Persian labels, the colour text shared with the service, and the
// style record every member carries.

enum class BubblePattern { none, dots, cross, diamond, star, heart, stripes, skull, creeper };
enum class AvatarDecoration { none, leaves, diamonds, fire, stars, flowers, snow, crown, orbit, creeper };

namespace BubblePatternX {
QString id(BubblePattern pattern);
QString label(BubblePattern pattern);
// Exact, case-sensitive match of the identifier; null, empty or unknown gives none.
BubblePattern fromId(const std::optional<QString> &id);
inline constexpr BubblePattern all[] = {BubblePattern::none,  BubblePattern::dots,    BubblePattern::cross,
                                        BubblePattern::diamond, BubblePattern::star,  BubblePattern::heart,
                                        BubblePattern::stripes, BubblePattern::skull, BubblePattern::creeper};
} // namespace BubblePatternX

namespace AvatarDecorationX {
QString id(AvatarDecoration decoration);
QString label(AvatarDecoration decoration);
AvatarDecoration fromId(const std::optional<QString> &id);
// Whether the decoration moves when avatars animate.
bool isAnimated(AvatarDecoration decoration);
inline constexpr AvatarDecoration all[] = {
    AvatarDecoration::none,  AvatarDecoration::leaves, AvatarDecoration::diamonds, AvatarDecoration::fire,
    AvatarDecoration::stars, AvatarDecoration::flowers, AvatarDecoration::snow,    AvatarDecoration::crown,
    AvatarDecoration::orbit, AvatarDecoration::creeper};
} // namespace AvatarDecorationX

// "#AARRGGBB", upper case; none for none.
std::optional<QString> toHex(const std::optional<QColor> &color);
// "#RRGGBB", "RRGGBB", "#AARRGGBB" or "AARRGGBB" (every "#" dropped, blanks trimmed);
// anything else, or an empty text, gives none.
std::optional<QColor> parseColor(const std::optional<QString> &text);

// One member's style as the service sends it; absent or unreadable fields take the defaults.
struct BubbleStyle
{
    std::optional<QColor> bubble_color;
    BubblePattern bubble_pattern = BubblePattern::none;
    std::optional<QColor> bubble_pattern_color;
    AvatarDecoration avatar_decoration = AvatarDecoration::none;
    std::optional<QColor> avatar_decoration_color;

    static BubbleStyle fromJson(const QJsonObject &json);
    QJsonObject toJson() const;
    bool operator==(const BubbleStyle &) const = default;
};

// Colours the painters use where a style leaves a choice open.
inline constexpr QRgb defaultPatternColor = 0x47000000;    // black at 28 %
inline constexpr QRgb defaultDecorationColor = 0xFFFFC43C;
