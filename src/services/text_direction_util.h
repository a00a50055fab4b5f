#pragma once

#include <QString>
#include <Qt>
#include <optional>

// The direction a chat message is laid out in, decided by its first letter that has one:
// right-to-left letters (Hebrew, Arabic and Persian blocks and their presentation forms)
// against Latin letters; digits, spaces, punctuation and emoji never decide.
class TextDirectionUtil
{
public:
    static std::optional<Qt::LayoutDirection> detect(const QString &text);
    // Right-to-left when nothing decides.
    static Qt::LayoutDirection forMessage(const QString &text);
    static bool isRightToLeftLetter(char16_t c);
    static bool isLatinLetter(char16_t c);
};
