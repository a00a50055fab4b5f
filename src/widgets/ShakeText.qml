import QtQuick
import Quavel

// A red error line that shakes once each time a new text is shown.
Text {
    id: line
    color: QuavelTheme.error
    font.family: QuavelTheme.fontFamily
    font.pixelSize: 13
    wrapMode: Text.Wrap
    horizontalAlignment: Text.AlignHCenter
    visible: text.length > 0
    property real shift: 0
    transform: Translate { x: line.shift }

    onTextChanged: if (text.length > 0) shake.restart()

    SequentialAnimation {
        id: shake
        NumberAnimation { target: line; property: "shift"; to: -10; duration: 50 }
        NumberAnimation { target: line; property: "shift"; to: 10; duration: 80 }
        NumberAnimation { target: line; property: "shift"; to: -6; duration: 70 }
        NumberAnimation { target: line; property: "shift"; to: 6; duration: 60 }
        NumberAnimation { target: line; property: "shift"; to: 0; duration: 50 }
    }
}
