/*
 * Draws animated ornaments around a round avatar. AvatarDecorationPainter paints one decoration at
 * a given phase into a QPainter. AvatarDecorationItem is the Qt Quick item that builds such a
 * painter from its decoration id, colour and phase on every repaint, and its changed signal
 * schedules that repaint. The figures sit around the item's centre at distances based on 0.36 of
 * its width, and the phase drives their motion.
 */
#include "avatar_decorations.h"

#include <QPainter>
#include <QPainterPath>
#include <QtMath>
#include <cmath>

namespace {
constexpr double pi = M_PI;

// Moves the painter to the point at angle `a`, distance `d` from `c`; with `outward`
// the local frame is turned so that −y points away from the centre.
void place(QPainter &p, QPointF c, double a, double d, bool outward)
{
    // With outward set, the rotation by a + π/2 turns local −y to point away from the centre. For
    // example, at a = 0 the origin lies d to the right of the centre and local −y points further
    // right.
    p.translate(c + d * QPointF(std::cos(a), std::sin(a)));
    if (outward)
        p.rotate(qRadiansToDegrees(a + pi / 2));
}

QColor withOpacity(QColor color, double opacity)
{
    // Scales the existing alpha, so a colour at alpha 0.8 drawn at opacity 0.5 ends at 0.4.
    color.setAlphaF(float(color.alphaF() * opacity));
    return color;
}
} // namespace

void AvatarDecorationPainter::paint(QPainter &p, const QSizeF &size) const
{
    // Returns before save(), leaving the painter untouched.
    if (decoration == AvatarDecoration::none)
        return;
    p.save();
    p.setRenderHint(QPainter::Antialiasing);
    p.setPen(Qt::NoPen);
    const QPointF c(size.width() / 2, size.height() / 2);
    // For example, a 100-wide item gives r = 36, so the leaves sit 41 from the centre.
    const double r = 0.36 * size.width();
    const double t = phase;

    switch (decoration) {
    case AvatarDecoration::none:
        break;
    case AvatarDecoration::leaves: {
        // A lens 4 wide and 10 tall along local y, which outward placement turns to point away
        // from the centre.
        QPainterPath leaf(QPointF(0, -5));
        leaf.quadTo(QPointF(4, 0), QPointF(0, 5));
        leaf.quadTo(QPointF(-4, 0), QPointF(0, -5));
        for (int i = 0; i < 9; ++i) {
            // The angles run from π/4 to 7π/4, leaving a gap centred to the right of the avatar;
            // each leaf sways by at most 0.05 radians.
            const double a = i / 8.0 * 1.5 * pi + pi / 4 + 0.05 * std::sin(0.7 * i + 2 * pi * t);
            p.save();
            place(p, c, a, r + 5, true);
            p.fillPath(leaf, color);
            p.restore();
        }
        break;
    }
    case AvatarDecoration::diamonds: {
        const QPointF gem[] = {{0, -4.5}, {3.2, 0}, {0, 4.5}, {-3.2, 0}};
        for (int i = 0; i < 8; ++i) {
            const double a = i / 8.0 * 2 * pi - pi / 2;
            // Gems are 0.125 apart in phase and the glint window is 0.12. For example, at phase
            // 0.9 only gem 1 glints, because 0.125 + 0.9 wraps to 0.025.
            const bool glint = std::fmod(i / 8.0 + t, 1.0) < 0.12;
            p.save();
            place(p, c, a, r + 6, true);
            p.setBrush(withOpacity(color, glint ? 1.0 : 0.55));
            p.drawPolygon(gem, 4);
            p.restore();
        }
        break;
    }
    case AvatarDecoration::fire:
        for (int i = 0; i < 10; ++i) {
            const double b = i / 9.0 * 1.7 * pi + 0.15 * pi;
            const double s = 0.6 + 0.4 * std::sin(1.3 * i + 4 * pi * t);
            // s runs from 0.2 to 1.0, so flame heights run from 7 to 11. The base at +h faces the
            // centre and the tip at −0.2h faces away.
            const double h = 6 + 5 * s;
            QPainterPath flame(QPointF(0, h));
            flame.quadTo(QPointF(3.5, 0.3 * h), QPointF(0, -0.2 * h));
            flame.quadTo(QPointF(-3.5, 0.3 * h), QPointF(0, h));
            p.save();
            place(p, c, b, r + 3, true);
            p.fillPath(flame, withOpacity(color, 0.55 + 0.45 * s));
            p.restore();
        }
        break;
    case AvatarDecoration::stars:
        for (int i = 0; i < 6; ++i) {
            // The ring turns a quarter circle per unit of phase. The stars are placed without
            // outward rotation, so the first of their ten alternating vertices stays at the top.
            const double a = i / 6.0 * 2 * pi + 0.5 * pi * t;
            const double s = 0.55 + 0.45 * std::sin(i + 3 * pi * t);
            QPainterPath star;
            for (int k = 0; k < 10; ++k) {
                const double ka = k * pi / 5 - pi / 2;
                const double d = (k % 2 == 0 ? 4.5 : 1.9) * s;
                const QPointF pt(d * std::cos(ka), d * std::sin(ka));
                k == 0 ? star.moveTo(pt) : star.lineTo(pt);
            }
            star.closeSubpath();
            p.save();
            place(p, c, a, r + 7, false);
            p.fillPath(star, withOpacity(color, 0.6 + 0.4 * s));
            p.restore();
        }
        break;
    case AvatarDecoration::flowers:
        for (int i = 0; i < 8; ++i) {
            p.save();
            // Five petals of radius 1.9 sit 2.6 from each flower's centre, followed by a
            // translucent middle.
            place(p, c, i / 8.0 * 2 * pi - pi / 2, r + 6, false);
            p.setBrush(color);
            for (int j = 0; j < 5; ++j) {
                const double pa = j / 5.0 * 2 * pi;
                p.drawEllipse(QPointF(2.6 * std::cos(pa), 2.6 * std::sin(pa)), 1.9, 1.9);
            }
            p.setBrush(withOpacity(color, 0.55));
            p.drawEllipse(QPointF(0, 0), 1.4, 1.4);
            p.restore();
        }
        break;
    case AvatarDecoration::snow: {
        const QPen pen(withOpacity(color, 0.75), 1.3, Qt::SolidLine, Qt::RoundCap);
        for (int i = 0; i < 8; ++i) {
            const double a = i / 8.0 * 2 * pi - 0.3 * pi * t;
            // Flakes drift backwards around the ring while their distance bobs by up to 2.5.
            const double d = r + 6 + 2.5 * std::sin(1.1 * i + 2 * pi * t);
            p.save();
            place(p, c, a, d, false);
            p.setPen(pen);
            // Three lines through the origin, 60 degrees apart, give each flake six arms.
            for (double la : {0.0, pi / 3, 2 * pi / 3}) {
                const QPointF arm(3.4 * std::cos(la), 3.4 * std::sin(la));
                p.drawLine(-arm, arm);
            }
            p.restore();
        }
        break;
    }
    case AvatarDecoration::crown: {
        // The crown uses item coordinates without rotation: its base is 2·a wide and sits 0.96·r
        // above the centre. The three jewels share the x positions of its three points.
        const double a = 0.62 * r;
        const double y0 = c.y() - 0.96 * r;
        const double x = c.x();
        const QPointF crown[] = {{x - a, y0},           {x - 0.58 * a, y0 - 9.36}, {x - 0.2 * a, y0 - 2.34},
                                 {x, y0 - 13},          {x + 0.2 * a, y0 - 2.34},  {x + 0.58 * a, y0 - 9.36},
                                 {x + a, y0}};
        p.setBrush(color);
        p.drawPolygon(crown, 7);
        p.drawRoundedRect(QRectF(x - a, y0, 2 * a, 4.5), 2, 2);
        p.setBrush(QColor(255, 255, 255, int(0.85 * 255)));
        for (double jx : {x - 0.58 * a, x, x + 0.58 * a})
            p.drawEllipse(QPointF(jx, y0 - 10.14), 1.6, 1.6);
        break;
    }
    case AvatarDecoration::orbit: {
        const double R = r + 8;
        // A ring flattened to 0.45 of its width, drawn twice, tilted by +0.4 and −0.4 radians.
        const QRectF ellipse(-R, -0.45 * R, 2 * R, 0.9 * R);
        p.setPen(QPen(withOpacity(color, 0.55), 1.6));
        p.setBrush(Qt::NoBrush);
        for (double tilt : {0.4, -0.4}) {
            p.save();
            p.translate(c);
            p.rotate(qRadiansToDegrees(tilt));
            p.drawEllipse(ellipse);
            p.restore();
        }
        p.setPen(Qt::NoPen);
        p.setBrush(color);
        // The translation and rotation are left in place because the final restore() undoes them.
        // The dot's point lies on the +0.4 ring and goes round it once per unit of phase.
        p.translate(c);
        p.rotate(qRadiansToDegrees(0.4));
        p.drawEllipse(QPointF(R * std::cos(2 * pi * t), 0.45 * R * std::sin(2 * pi * t)), 2.8, 2.8);
        break;
    }
    case AvatarDecoration::creeper: {
        // Six rectangles form one small blocky figure, drawn four times at 45, 135, 225 and 315
        // degrees.
        const QRectF parts[] = {{-3.5, -3.5, 2, 2}, {1.5, -3.5, 2, 2},  {-1, -1.5, 2, 3},
                                {-2.5, 0.5, 5, 1.5}, {-2.5, 0.5, 1.5, 3}, {1, 0.5, 1.5, 3}};
        p.setBrush(color);
        for (int i = 0; i < 4; ++i) {
            p.save();
            place(p, c, i / 4.0 * 2 * pi + pi / 4, r + 7, false);
            p.scale(1.05, 1.05);
            for (const QRectF &rect : parts)
                p.drawRect(rect);
            p.restore();
        }
        break;
    }
    }
    // Matches the save() above, undoing every pen, brush and transform set by the cases.
    p.restore();
}

AvatarDecorationItem::AvatarDecorationItem(QQuickItem *parent) : QQuickPaintedItem(parent)
{
    setAntialiasing(true);
    // Any property change schedules a repaint, which rebuilds the painter from the new values.
    connect(this, &AvatarDecorationItem::changed, this, [this] { update(); });
}

void AvatarDecorationItem::paint(QPainter *painter)
{
    // fromId turns the stored decoration id into the enum that selects the case in
    // AvatarDecorationPainter::paint.
    AvatarDecorationPainter(AvatarDecorationX::fromId(m_decoration), m_color, m_phase).paint(*painter, size());
}
