#pragma once

#include <QColor>
#include <QObject>
#include <QString>
#include <QtQml/qqmlregistration.h>
#include <optional>

// The state of the colour picker sheet: the colour as hue / saturation / value / alpha
// (kept apart from QColor so a grey keeps its hue while the user drags), and the text of
// the hexadecimal field.
class ColorPickerModel : public QObject
{
    Q_OBJECT
    QML_ELEMENT

    Q_PROPERTY(QColor initialColor READ color WRITE setInitialColor NOTIFY changed)
    Q_PROPERTY(double hue READ hue NOTIFY changed)
    Q_PROPERTY(double saturation READ saturation NOTIFY changed)
    Q_PROPERTY(double value READ value NOTIFY changed)
    Q_PROPERTY(QColor color READ color NOTIFY changed)
    Q_PROPERTY(QColor pureHue READ pureHue NOTIFY changed)
    Q_PROPERTY(QString hexText READ hexText WRITE setHexText NOTIFY hexTextChanged)

public:
    struct Hsv
    {
        double hue = 0; // 0..360
        double saturation = 0;
        double value = 0;
        double alpha = 1;
    };

    using QObject::QObject;

    double hue() const { return m_hsv.hue; }
    double saturation() const { return m_hsv.saturation; }
    double value() const { return m_hsv.value; }
    QColor color() const { return toColor(m_hsv); }
    QColor pureHue() const { return toColor({m_hsv.hue, 1, 1, 1}); }
    QString hexText() const { return m_hexText; }

    // Opening the sheet: the field shows the initial colour's code; nothing is reported.
    void setInitialColor(const QColor &color);
    // Every edit of the field; six digits (without "#") apply at once.
    void setHexText(const QString &text);

    // Saturation-value panel at (x, y) of a width × height panel.
    Q_INVOKABLE void pickSaturationValue(double x, double y, double width, double height);
    // Hue bar at x of a bar `width` wide.
    Q_INVOKABLE void pickHue(double x, double width);
    // Enter in the hexadecimal field.
    Q_INVOKABLE void submitHex();

    static Hsv toHsv(const QColor &color);
    static QColor toColor(const Hsv &hsv);
    // "#RRGGBB", upper case, no alpha.
    Q_INVOKABLE static QString toHex(const QColor &color);
    // Blanks and every "#" removed; three digits doubled; else exactly six hex digits.
    static std::optional<QColor> parseHex(const QString &text);

signals:
    void changed();
    void hexTextChanged();
    // The on-changed action: every new colour, as it happens.
    void colorChanged(const QColor &color);

private:
    void _update(const Hsv &hsv, bool syncHex = true);
    void _applyHex(const QString &text);

    Hsv m_hsv;
    QString m_hexText;
};
