import QtQuick
import QtQuick.Controls.Basic
import Quavel

// The raised button of the theme: accent background, page-coloured label, radius 14.
// While `busy` it shows a small progress ring instead of its label and does not react.
Button {
    id: control
    property bool busy: false
    property color fill: QuavelTheme.shownAccent
    property color ink: QuavelTheme.page

    enabled: !busy
    leftPadding: 24
    rightPadding: 24
    topPadding: 14
    bottomPadding: 14
    font.family: QuavelTheme.fontFamily
    font.weight: Font.DemiBold
    font.pixelSize: 15

    background: Rectangle {
        radius: 14
        color: control.fill
        opacity: control.enabled || control.busy ? (control.down ? 0.85 : 1) : 0.5
    }
    contentItem: Item {
        implicitWidth: label.implicitWidth
        implicitHeight: Math.max(label.implicitHeight, 20)
        Text {
            id: label
            anchors.centerIn: parent
            visible: !control.busy
            text: control.text
            font: control.font
            color: control.ink
        }
        BusyIndicator {
            objectName: "buttonBusy"
            anchors.centerIn: parent
            visible: control.busy
            running: control.busy
            width: 20
            height: 20
            padding: 0
            palette.dark: control.ink
        }
    }
}
