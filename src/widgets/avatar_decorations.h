#pragma once

#include "premium_style.h"

#include <QColor>
#include <QQuickPaintedItem>
#include <QSizeF>
#include <QtQml/qqmlregistration.h>

class QPainter;

// Draws one avatar decoration around the centre of its canvas for a phase in [0, 1).
// r = 0.36 × the canvas width is the ring the shapes sit on; angles are measured from
// the x axis with y down, and a shape "turned outward" has its −y axis pointing away
// from the centre.
class AvatarDecorationPainter
{
public:
    AvatarDecorationPainter(AvatarDecoration decoration, QColor color, double phase)
        : decoration(decoration), color(color), phase(phase)
    {
    }

    void paint(QPainter &painter, const QSizeF &size) const;
    bool shouldRepaint(const AvatarDecorationPainter &old) const
    {
        return old.decoration != decoration || old.color != color || old.phase != phase;
    }

    const AvatarDecoration decoration;
    const QColor color;
    const double phase;
};

// The painter as a Qt Quick item; `DecoratedAvatar` lays it under the avatar.
class AvatarDecorationItem : public QQuickPaintedItem
{
    Q_OBJECT
    QML_ELEMENT

    Q_PROPERTY(QString decoration MEMBER m_decoration NOTIFY changed)
    Q_PROPERTY(QColor color MEMBER m_color NOTIFY changed)
    Q_PROPERTY(double phase MEMBER m_phase NOTIFY changed)

public:
    explicit AvatarDecorationItem(QQuickItem *parent = nullptr);
    void paint(QPainter *painter) override;

signals:
    void changed();

private:
    QString m_decoration;
    QColor m_color = QColor::fromRgba(defaultDecorationColor);
    double m_phase = 0;
};
