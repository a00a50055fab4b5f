/*
 * Converts between QColor, a hue/saturation/value/alpha record and hex text, and holds the
 * picker's state. Every pick and every valid hex entry goes through _update. It stores the HSV,
 * emits changed, optionally rewrites the hex field, and reports the resulting colour through
 * colorChanged.
 */
#include "color_picker_sheet.h"

#include <algorithm>

ColorPickerModel::Hsv ColorPickerModel::toHsv(const QColor &color)
{
    float h = 0, s = 0, v = 0, a = 1;
    color.toHsv().getHsvF(&h, &s, &v, &a);
    // QColor calls a grey's hue undefined (-1); the picker keeps it at 0.
    return Hsv{h < 0 ? 0.0 : h * 360.0, s, v, a};
}

QColor ColorPickerModel::toColor(const Hsv &hsv)
{
    const double hue = std::clamp(hsv.hue, 0.0, 360.0);
    // 360 and 0 are the same red; QColor only takes [0, 1).
    return QColor::fromHsvF(hue >= 360.0 ? 0.0f : float(hue / 360.0), float(std::clamp(hsv.saturation, 0.0, 1.0)),
                            float(std::clamp(hsv.value, 0.0, 1.0)), float(std::clamp(hsv.alpha, 0.0, 1.0)))
        .toRgb();
}

QString ColorPickerModel::toHex(const QColor &color)
{
    return QStringLiteral("#%1%2%3")
        .arg(color.red(), 2, 16, QLatin1Char('0'))
        .arg(color.green(), 2, 16, QLatin1Char('0'))
        .arg(color.blue(), 2, 16, QLatin1Char('0'))
        .toUpper();
}

std::optional<QColor> ColorPickerModel::parseHex(const QString &text)
{
    QString digits = text.trimmed();
    digits.remove(QLatin1Char('#'));
    // Short form: "#f80" becomes "ff8800".
    if (digits.size() == 3) {
        QString doubled;
        for (QChar c : std::as_const(digits))
            doubled += QString(2, c);
        digits = doubled;
    }
    if (digits.size() != 6)
        return std::nullopt;
    bool ok = false;
    const uint rgb = digits.toUInt(&ok, 16);
    if (!ok)
        return std::nullopt;
    // The parsed value has no alpha, so the top byte is forced to 0xFF to make the colour opaque.
    return QColor::fromRgb(0xFF000000u | rgb);
}

void ColorPickerModel::setInitialColor(const QColor &color)
{
    m_hsv = toHsv(color);
    m_hexText = toHex(color);
    // colorChanged is not emitted, so opening the sheet does not count as an edit.
    emit changed();
    emit hexTextChanged();
}

void ColorPickerModel::_update(const Hsv &hsv, bool syncHex)
{
    m_hsv = hsv;
    emit changed();
    const QColor c = toColor(m_hsv);
    if (syncHex) {
        m_hexText = toHex(c);
        emit hexTextChanged();
    }
    emit colorChanged(c);
}

void ColorPickerModel::_applyHex(const QString &text)
{
    if (const auto c = parseHex(text))
        _update(toHsv(*c), false); // the field keeps what the user typed
}

void ColorPickerModel::setHexText(const QString &text)
{
    // Unchanged text returns early, so writing back the same text emits nothing.
    if (m_hexText == text)
        return;
    m_hexText = text;
    emit hexTextChanged();
    QString digits = text;
    digits.remove(QLatin1Char('#'));
    // Only six-digit codes apply while typing. Three-digit codes wait for submitHex.
    if (digits.size() == 6)
        _applyHex(text);
}

void ColorPickerModel::submitHex()
{
    _applyHex(m_hexText);
}

void ColorPickerModel::pickSaturationValue(double x, double y, double width, double height)
{
    if (width <= 0 || height <= 0)
        return;
    Hsv next = m_hsv;
    next.saturation = std::clamp(x / width, 0.0, 1.0);
    // The top of the panel is full value. For example, y = 150 of a height of 200 gives value
    // 0.25, and x = 50 of a width of 200 gives saturation 0.25.
    next.value = 1.0 - std::clamp(y / height, 0.0, 1.0);
    _update(next);
}

void ColorPickerModel::pickHue(double x, double width)
{
    if (width <= 0)
        return;
    Hsv next = m_hsv;
    // For example, x = 100 on a 300-wide bar gives 120°. Points off the bar clamp to 0° or 360°.
    next.hue = std::clamp(x / width, 0.0, 1.0) * 360.0;
    _update(next);
}
