#pragma once

#include <QObject>
#include <QPointF>
#include <QSizeF>
#include <QtQml/qqmlregistration.h>

// The geometry of the chat's gestures and popups: the swipe that answers a message and
// where the message actions popup opens.
class ChatGeometry : public QObject
{
    Q_OBJECT
    QML_ELEMENT
    QML_SINGLETON
    Q_PROPERTY(double swipeThreshold READ swipeThresholdValue CONSTANT)
    Q_PROPERTY(double popupWidth READ popupWidthValue CONSTANT)

public:
    using QObject::QObject;

    // A leftward swipe of this many pixels answers the message.
    static constexpr double swipeThreshold = 60;
    static constexpr double popupWidth = 190;
    static constexpr double popupMargin = 12;
    static double swipeThresholdValue() { return swipeThreshold; }
    static double popupWidthValue() { return popupWidth; }

    // The row's offset after a horizontal drag step: rightward steps that would leave
    // the rest position are ignored, and beyond the threshold the row follows at a
    // quarter of the finger's pace.
    Q_INVOKABLE static double swipeOffset(double offset, double delta);
    // Whether this step answers the message: once per gesture, at the threshold.
    Q_INVOKABLE static bool swipeFires(bool alreadyFired, double offset);
    // How far the reply icon behind the row has appeared, 0…1.
    Q_INVOKABLE static double swipeProgress(double offset);

    // The actions popup's height: the preview, reply and copy rows, and the delete row
    // when offered.
    Q_INVOKABLE static double popupHeight(bool offersDelete);
    // The popup's top-left corner for a bubble at `anchor` (window coordinates) of
    // `anchorSize`: below the bubble, or above it when it would not fit, kept 12 px inside
    // the window and its insets.
    Q_INVOKABLE static QPointF popupPosition(QPointF anchor, QSizeF anchorSize, QSizeF window, double topInset,
                                             double bottomInset, bool offersDelete);
};
