/*
 * Pure functions for the reply swipe and for placing the actions popup. The caller keeps the row
 * offset between drag steps and passes it back in each time.
 */
#include "chat_geometry.h"

#include <QtGlobal>
#include <cmath>

double ChatGeometry::swipeOffset(double offset, double delta)
{
    const double v = offset + delta;
    if (v > 0)
        return offset;
    if (v < -swipeThreshold)
        return (v + swipeThreshold) * 0.25 - swipeThreshold;
    return v;
}

bool ChatGeometry::swipeFires(bool alreadyFired, double offset)
{
    return !alreadyFired && std::abs(offset) >= swipeThreshold;
}

double ChatGeometry::swipeProgress(double offset)
{
    return qBound(0.0, std::abs(offset) / swipeThreshold, 1.0);
}

double ChatGeometry::popupHeight(bool offersDelete)
{
    return 132 + (offersDelete ? 44 : 0);
}

QPointF ChatGeometry::popupPosition(QPointF anchor, QSizeF anchorSize, QSizeF window, double topInset,
                                    double bottomInset, bool offersDelete)
{
    const double height = popupHeight(offersDelete);
    double top = anchor.y() + anchorSize.height() + 6;
    if (top + height > window.height() - bottomInset - popupMargin)
        top = anchor.y() - height - 6;
    // If the window is too short for both bounds, qBound's lower bound wins and the popup sticks
    // to the top inset.
    top = qBound(topInset + popupMargin, top, window.height() - bottomInset - height - popupMargin);
    const double left = qBound(popupMargin, anchor.x(), window.width() - popupWidth - popupMargin);
    return {left, top};
}
