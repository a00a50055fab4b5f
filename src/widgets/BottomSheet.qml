import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Basic
import Quavel

// A modal bottom sheet: top corners rounded, a drag handle, closed by a tap outside or a
// downward swipe. Put the content inside; the sheet is as tall as its content unless
// `sheetHeight` is set (a fraction of the window's height when at most 1).
Drawer {
    id: sheet
    default property alias content: body.data
    property real cornerRadius: 24
    property real sheetHeight: 0
    property bool showHandle: true

    edge: Qt.BottomEdge
    modal: true
    // The Basic style's modal veil is light; the design wants a dark one.
    Overlay.modal: Rectangle { color: Qt.rgba(0, 0, 0, 0.6) }
    dim: true
    // On a wide desktop window the sheet keeps a readable width, centred. The drawer itself
    // spans the window (its veil only covers the drawer's own columns), and a tap beside
    // the panel closes it like a tap on the veil.
    property real maximumWidth: 560
    width: parent ? parent.width : 0
    height: {
        const available = parent ? parent.height * 0.92 : 0
        if (sheetHeight > 0)
            return Math.min(available, sheetHeight <= 1 ? (parent ? parent.height : 0) * sheetHeight : sheetHeight)
        return Math.min(available, body.childrenRect.height + (showHandle ? 28 : 0) + 24)
    }
    padding: 0

    background: Item {}

    contentItem: Item {
        MouseArea {
            anchors.fill: parent
            onClicked: sheet.close()
        }
        Item {
            id: panel
            width: Math.min(parent.width, sheet.maximumWidth)
            height: parent.height
            anchors.horizontalCenter: parent.horizontalCenter
            clip: true
            // Taps on the panel's empty space stay on the panel.
            MouseArea { anchors.fill: parent }
            Rectangle {
                width: parent.width
                height: parent.height + sheet.cornerRadius
                radius: sheet.cornerRadius
                color: QuavelTheme.surface
            }
        }
        Rectangle {
            id: handle
            visible: sheet.showHandle
            width: 40
            height: 4
            radius: 2
            color: Qt.rgba(1, 1, 1, 0.24)
            anchors.horizontalCenter: parent.horizontalCenter
            anchors.top: parent.top
            anchors.topMargin: 12
        }
        Item {
            id: body
            anchors.top: sheet.showHandle ? handle.bottom : parent.top
            anchors.topMargin: sheet.showHandle ? 12 : 0
            anchors.left: panel.left
            anchors.right: panel.right
            anchors.bottom: parent.bottom
            anchors.leftMargin: 20
            anchors.rightMargin: 20
            anchors.bottomMargin: 12
        }
    }
}
