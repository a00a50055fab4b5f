import QtQuick

// Wraps one child and brings it in once: after `delay` ms it fades in over `duration` ms
// while sliding from (dx, dy) and scaling from `scaleFrom` to its place.
Item {
    id: reveal
    default property alias content: holder.data
    property int delay: 0
    property int duration: 500
    property real dx: 0
    property real dy: 0
    property real scaleFrom: 1
    property int easingType: Easing.OutCubic
    property real progress: 0

    implicitWidth: holder.childrenRect.width
    implicitHeight: holder.childrenRect.height

    Item {
        id: holder
        anchors.fill: parent
        opacity: reveal.progress
        scale: reveal.scaleFrom + (1 - reveal.scaleFrom) * reveal.progress
        transform: Translate {
            x: reveal.dx * (1 - reveal.progress)
            y: reveal.dy * (1 - reveal.progress)
        }
    }

    SequentialAnimation {
        running: true
        PauseAnimation { duration: reveal.delay }
        NumberAnimation {
            target: reveal
            property: "progress"
            from: 0
            to: 1
            duration: reveal.duration
            easing.type: reveal.easingType
        }
    }
}
