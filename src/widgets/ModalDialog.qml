import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Basic
import Quavel

// A modal dialog in the dark style: centred, surface colour, rounded corners.
Dialog {
    id: dialog
    parent: Overlay.overlay
    anchors.centerIn: parent
    modal: true
    // The Basic style's modal veil is light; the design wants a dark one.
    Overlay.modal: Rectangle { color: Qt.rgba(0, 0, 0, 0.6) }
    width: Math.min(parent ? parent.width - 48 : 400, 420)
    padding: 20
    topPadding: 8

    background: Rectangle {
        radius: 20
        color: QuavelTheme.surface
        border.color: Qt.rgba(1, 1, 1, 0.06)
    }
    header: Label {
        visible: dialog.title.length > 0
        text: dialog.title
        color: "white"
        font.family: QuavelTheme.fontFamily
        font.pixelSize: 17
        font.weight: Font.Bold
        padding: 20
        bottomPadding: 8
        wrapMode: Text.Wrap
    }
}
