import QtQuick
import Quavel

// An avatar with its decoration painted underneath. With no decoration it is exactly the
// avatar; otherwise a square of side radius × 2 × 1.42 with the avatar centred on top.
// The six moving decorations run an endless 8-second phase while `animate` is on.
Item {
    id: root
    default property alias avatar: holder.data
    property string decoration: "none"
    property color color: "#FFFFC43C"
    property real radius: 31
    property bool animate: true

    readonly property bool decorated: decoration.length > 0 && decoration !== "none"
    readonly property bool moving: decorated && animate && StyleTools.isAnimatedDecoration(decoration)

    implicitWidth: decorated ? radius * 2 * 1.42 : holder.childrenRect.width
    implicitHeight: decorated ? radius * 2 * 1.42 : holder.childrenRect.height

    AvatarDecorationItem {
        id: painter
        objectName: "decorationPainter"
        anchors.fill: parent
        visible: root.decorated
        decoration: root.decoration
        color: root.color
        phase: 0
        NumberAnimation on phase {
            running: root.moving
            from: 0
            to: 1
            duration: 8000
            loops: Animation.Infinite
            onRunningChanged: if (!running) painter.phase = 0
        }
    }
    Item {
        id: holder
        width: childrenRect.width
        height: childrenRect.height
        anchors.centerIn: parent
    }
}
