#include "text_direction_util.h"

bool TextDirectionUtil::isRightToLeftLetter(char16_t c)
{
    return (c >= 0x0590 && c <= 0x05FF) || (c >= 0x0600 && c <= 0x06FF) || (c >= 0x0750 && c <= 0x077F)
        || (c >= 0x08A0 && c <= 0x08FF) || (c >= 0xFB1D && c <= 0xFDFF) || (c >= 0xFE70 && c <= 0xFEFF);
}

bool TextDirectionUtil::isLatinLetter(char16_t c)
{
    return (c >= u'A' && c <= u'Z') || (c >= u'a' && c <= u'z');
}

std::optional<Qt::LayoutDirection> TextDirectionUtil::detect(const QString &text)
{
    // The first letter of either kind decides, which is the same as comparing the
    // positions of the first of each.
    for (const QChar ch : text) {
        const char16_t c = ch.unicode();
        if (isRightToLeftLetter(c))
            return Qt::RightToLeft;
        if (isLatinLetter(c))
            return Qt::LeftToRight;
    }
    return std::nullopt;
}

Qt::LayoutDirection TextDirectionUtil::forMessage(const QString &text)
{
    return detect(text).value_or(Qt::RightToLeft);
}
