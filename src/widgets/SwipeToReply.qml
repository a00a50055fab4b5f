import QtQuick
import Quavel

// Wraps one chat row: dragging it to the left reveals a reply icon, and 60 px answers the
// message, once per gesture. Rightward drags never move it; past 60 px it follows at a
// quarter pace; let go, it springs back over 220 ms.
Item {
    id: root
    default property alias rowData: row.data
    // The row's horizontal offset, 0 at rest and negative while swiped.
    property real offset: 0
    property bool fired: false
    readonly property real progress: ChatGeometry.swipeProgress(offset)
    readonly property bool dragging: drag.active
    signal reply()

    implicitHeight: row.childrenRect.height

    Icon {
        objectName: "swipeReplyIcon"
        name: "reply"
        size: 20
        color: Qt.rgba(1, 1, 1, 0.55)
        anchors.verticalCenter: parent.verticalCenter
        anchors.right: parent.right
        anchors.rightMargin: 8
        opacity: root.progress
        scale: 0.6 + 0.4 * root.progress
    }

    Item {
        id: row
        x: root.offset
        width: root.width
        height: childrenRect.height
    }

    NumberAnimation {
        id: springBack
        target: root
        property: "offset"
        to: 0
        duration: 220
        easing.type: Easing.OutCubic
    }

    // The whole row answers the gesture, not only the bubble.
    DragHandler {
        id: drag
        target: null
        yAxis.enabled: false
        property real last: 0
        onActiveChanged: {
            if (active) {
                springBack.stop()
                last = 0
            } else {
                springBack.from = root.offset
                springBack.restart()
                root.fired = false
            }
        }
        onTranslationChanged: {
            if (!active)
                return
            const delta = translation.x - last
            last = translation.x
            root.offset = ChatGeometry.swipeOffset(root.offset, delta)
            if (ChatGeometry.swipeFires(root.fired, root.offset)) {
                root.fired = true
                root.reply()
            }
        }
    }
}
