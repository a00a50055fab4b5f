/*
 * Paints the chat bubble patterns and picks readable bubble text colours.
 * BubblePatternPainter::paint asks motifCentres for a staggered grid of points, translates the
 * painter to each one and lets drawMotif draw a single small shape around the origin.
 * PatternedBubbleBackground fills its rounded rectangle and then hands the same painter to
 * BubblePatternPainter, so motifs that clear pixels cut through the fill as well. textColorFor
 * chains relativeLuminance and textColorForLuminance.
 */
#include "bubble_patterns.h"

#include <QPainter>
#include <QPainterPath>
#include <QtMath>
#include <cmath>

namespace {
// Draws one motif centred on the painter's origin, within about six units of it. The caller
// supplies the translation and must restore the painter afterwards, because the pen, brush and
// composition state set here are left in place.
void drawMotif(QPainter &p, BubblePattern pattern, const QColor &color)
{
    const QPen stroke(color, 1.4, Qt::SolidLine, Qt::RoundCap);
    switch (pattern) {
    case BubblePattern::none:
        return;
    case BubblePattern::dots:
        p.setPen(Qt::NoPen);
        p.setBrush(color);
        p.drawEllipse(QPointF(0, 0), 2.2, 2.2);
        return;
    case BubblePattern::cross:
        p.setPen(stroke);
        p.drawLine(QPointF(-3, -3), QPointF(3, 3));
        p.drawLine(QPointF(3, -3), QPointF(-3, 3));
        return;
    case BubblePattern::diamond: {
        p.setPen(Qt::NoPen);
        p.setBrush(color);
        const QPointF gem[] = {{0, -4}, {3.2, 0}, {0, 4}, {-3.2, 0}};
        p.drawPolygon(gem, 4);
        return;
    }
    case BubblePattern::star: {
        QPainterPath star;
        // Ten points, 36° apart, alternate between an outer radius of 4.2 and an inner radius of
        // 1.9. Starting at −90° puts the first tip straight up, because y grows downward.
        for (int i = 0; i < 10; ++i) {
            const double a = i * M_PI / 5 - M_PI / 2;
            const double d = i % 2 == 0 ? 4.2 : 1.9;
            const QPointF pt(d * std::cos(a), d * std::sin(a));
            i == 0 ? star.moveTo(pt) : star.lineTo(pt);
        }
        star.closeSubpath();
        p.fillPath(star, color);
        return;
    }
    case BubblePattern::heart: {
        QPainterPath heart(QPointF(0, 3.4));
        heart.cubicTo(QPointF(-6, -0.8), QPointF(-2.2, -4.6), QPointF(0, -1.4));
        heart.cubicTo(QPointF(2.2, -4.6), QPointF(6, -0.8), QPointF(0, 3.4));
        heart.closeSubpath();
        p.fillPath(heart, color);
        return;
    }
    case BubblePattern::stripes:
        p.setPen(stroke);
        p.drawLine(QPointF(-6, 6), QPointF(6, -6));
        return;
    case BubblePattern::skull: {
        p.setPen(Qt::NoPen);
        p.setBrush(color);
        p.drawEllipse(QPointF(0, 0), 3.6, 3.6);
        p.drawRoundedRect(QRectF(-2, 4.2 - 1.3, 4, 2.6), 1, 1);
        // The eyes erase everything below them, fill included, down to transparency.
        const auto mode = p.compositionMode();
        // Clear sets the covered pixels to full transparency instead of painting colour. The
        // previous mode is restored so that later motifs paint normally.
        p.setCompositionMode(QPainter::CompositionMode_Clear);
        p.drawEllipse(QPointF(-1.4, -0.4), 1.05, 1.05);
        p.drawEllipse(QPointF(1.4, -0.4), 1.05, 1.05);
        p.setCompositionMode(mode);
        return;
    }
    case BubblePattern::creeper: {
        p.setPen(Qt::NoPen);
        p.setBrush(color);
        const QRectF parts[] = {{-5.25, -5.25, 3, 3}, {2.25, -5.25, 3, 3}, {-1.5, -2.25, 3, 4.5},
                                {-3.75, 0.75, 7.5, 2.25}, {-3.75, 0.75, 2.25, 4.5}, {1.5, 0.75, 2.25, 4.5}};
        for (const QRectF &r : parts)
            p.drawRect(r);
        return;
    }
    }
}
} // namespace

QList<QPointF> BubblePatternPainter::motifCentres(const QSizeF &size, double s)
{
    QList<QPointF> centres;
    // A spacing of zero or less would never advance the loops, so it yields no centres.
    if (s <= 0)
        return centres;
    for (double y = -s; y < size.height() + s; y += s) {
        // Row parity comes from the rounded y / s, so odd rows stay shifted even if the floating
        // steps drift. For example, a 44 × 22 area with s = 22 gets rows at y = −22, 0 and 22
        // (indices −1, 0 and 1). Each row has x = −22, 0, 22 and 44, and rows −1 and 1 shift right
        // by 11, giving 12 centres.
        const long row = std::lround(y / s);
        const bool odd = row % 2 != 0;
        for (double x = -s; x < size.width() + s; x += s)
            centres.append(QPointF(odd ? x + s / 2 : x, y));
    }
    return centres;
}

void BubblePatternPainter::paint(QPainter &painter, const QSizeF &size) const
{
    if (pattern == BubblePattern::none)
        return;
    painter.save();
    painter.setRenderHint(QPainter::Antialiasing);
    for (const QPointF &c : motifCentres(size, spacing)) {
        // Each motif gets its own save and restore, so translations do not add up from one centre
        // to the next.
        painter.save();
        painter.translate(c);
        drawMotif(painter, pattern, color);
        painter.restore();
    }
    painter.restore();
}

double relativeLuminance(const QColor &color)
{
    // Each sRGB channel is linearised before weighting, as in the WCAG relative-luminance formula.
    // Pure red gives 0.2126 and white gives 1.
    auto channel = [](double c) { return c <= 0.03928 ? c / 12.92 : std::pow((c + 0.055) / 1.055, 2.4); };
    return 0.2126 * channel(color.redF()) + 0.7152 * channel(color.greenF()) + 0.0722 * channel(color.blueF());
}

QColor textColorForLuminance(double luminance)
{
    // Alpha 0xDD is 221 of 255, about 87 %. White (luminance 1.0) gets the dark text, while pure
    // red (0.2126) gets white.
    return luminance > 0.55 ? QColor::fromRgba(0xDD000000) : QColor(Qt::white);
}

QColor textColorFor(const QColor &bubble)
{
    return textColorForLuminance(relativeLuminance(bubble));
}

PatternedBubbleBackground::PatternedBubbleBackground(QQuickItem *parent) : QQuickPaintedItem(parent)
{
    setAntialiasing(true);
    // Every property shares the changed signal, so any edit schedules a repaint.
    connect(this, &PatternedBubbleBackground::changed, this, [this] { update(); });
}

void PatternedBubbleBackground::paint(QPainter *painter)
{
    painter->setRenderHint(QPainter::Antialiasing);
    QPainterPath shape;
    shape.addRoundedRect(QRectF(0, 0, width(), height()), m_radius, m_radius);
    // The clip keeps both the fill and the motifs that overshoot the edges inside the rounded
    // corners.
    painter->setClipPath(shape);
    painter->fillRect(QRectF(0, 0, width(), height()), m_bubbleColor);
    BubblePatternPainter(BubblePatternX::fromId(m_pattern), m_patternColor, m_spacing).paint(*painter, size());
}
