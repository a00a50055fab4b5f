import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Basic
import Quavel

// A transient message at the bottom of the window; a new message replaces the shown one.
Popup {
    id: bar
    objectName: "messageBar"
    property alias text: label.text
    property int duration: 4000
    property bool error: false

    function show(message, durationMs, isError) {
        label.text = message
        duration = durationMs
        error = isError === true
        if (opened)
            timer.restart()
        else
            open()
    }

    parent: Overlay.overlay
    x: Math.round((parent.width - width) / 2)
    y: parent.height - height - 24
    width: Math.min(parent.width - 32, Math.max(240, label.implicitWidth + 48))
    modal: false
    focus: false
    closePolicy: Popup.NoAutoClose
    padding: 0

    background: Rectangle {
        radius: 14
        color: bar.error ? "#8B1E2B" : Qt.lighter(QuavelTheme.surface, 1.35)
        border.color: Qt.rgba(1, 1, 1, 0.08)
    }
    contentItem: Text {
        id: label
        padding: 14
        leftPadding: 20
        rightPadding: 20
        color: "white"
        font.family: QuavelTheme.fontFamily
        font.pixelSize: 14
        wrapMode: Text.Wrap
        horizontalAlignment: Text.AlignHCenter
    }

    enter: Transition { NumberAnimation { property: "opacity"; from: 0; to: 1; duration: 180 } }
    exit: Transition { NumberAnimation { property: "opacity"; from: 1; to: 0; duration: 180 } }

    onOpened: timer.restart()
    Timer { id: timer; interval: bar.duration; onTriggered: bar.close() }
}
