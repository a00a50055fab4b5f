#pragma once

#include "premium_style.h"
#include "text_direction_util.h"

#include <QColor>
#include <QList>
#include <QPointF>
#include <QQuickPaintedItem>
#include <QSizeF>
#include <QtQml/qqmlregistration.h>

class QPainter;

// Tiles one motif over a rectangle in a staggered grid: rows every `spacing`, every odd
// row shifted right by half a spacing, overshooting each edge by up to one spacing.
class BubblePatternPainter
{
public:
    BubblePatternPainter(BubblePattern pattern, QColor color, double spacing)
        : pattern(pattern), color(color), spacing(spacing)
    {
    }

    void paint(QPainter &painter, const QSizeF &size) const;
    bool shouldRepaint(const BubblePatternPainter &old) const
    {
        return old.pattern != pattern || old.color != color || old.spacing != spacing;
    }
    // Where the motifs of a `size` area are centred, row by row.
    static QList<QPointF> motifCentres(const QSizeF &size, double spacing);

    const BubblePattern pattern;
    const QColor color;
    const double spacing;
};

// A readable text colour on a custom bubble colour: black at 87 % on light colours
// (relative luminance above 0.55), opaque white otherwise.
QColor textColorFor(const QColor &bubble);
double relativeLuminance(const QColor &color);
QColor textColorForLuminance(double luminance);

// The back of a chat bubble: its fill and pattern, clipped to the rounded rectangle, in
// one layer so the skull's eye holes cut through the fill as well.
class PatternedBubbleBackground : public QQuickPaintedItem
{
    Q_OBJECT
    QML_ELEMENT

    Q_PROPERTY(QColor bubbleColor MEMBER m_bubbleColor NOTIFY changed)
    Q_PROPERTY(QString pattern MEMBER m_pattern NOTIFY changed)
    Q_PROPERTY(QColor patternColor MEMBER m_patternColor NOTIFY changed)
    Q_PROPERTY(double radius MEMBER m_radius NOTIFY changed)
    Q_PROPERTY(double spacing MEMBER m_spacing NOTIFY changed)

public:
    explicit PatternedBubbleBackground(QQuickItem *parent = nullptr);
    void paint(QPainter *painter) override;

signals:
    void changed();

private:
    QColor m_bubbleColor;
    QString m_pattern;
    QColor m_patternColor = QColor::fromRgba(defaultPatternColor);
    double m_radius = 16;
    double m_spacing = 22;
};

// Style helpers for QML.
class StyleTools : public QObject
{
    Q_OBJECT
    QML_ELEMENT
    QML_SINGLETON

public:
    using QObject::QObject;
    Q_INVOKABLE static QColor textColorFor(const QColor &bubble) { return ::textColorFor(bubble); }
    // Whether a chat message is laid out right to left.
    Q_INVOKABLE static bool isRightToLeftMessage(const QString &text)
    {
        return TextDirectionUtil::forMessage(text) == Qt::RightToLeft;
    }
    Q_INVOKABLE static bool isAnimatedDecoration(const QString &decoration)
    {
        return AvatarDecorationX::isAnimated(AvatarDecorationX::fromId(decoration));
    }
};
