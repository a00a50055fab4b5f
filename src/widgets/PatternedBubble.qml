import QtQuick
import Quavel

// A chat bubble: its colour, an optional pattern and the content, clipped to corners of 16.
Item {
    id: bubble
    default property alias content: body.data
    property color bubbleColor
    property string pattern: "none"
    property color patternColor: "#47000000"
    property real radius: 16

    implicitWidth: body.childrenRect.width + 28
    implicitHeight: body.childrenRect.height + 20

    PatternedBubbleBackground {
        anchors.fill: parent
        bubbleColor: bubble.bubbleColor
        pattern: bubble.pattern
        patternColor: bubble.patternColor
        radius: bubble.radius
    }
    Item {
        id: body
        x: 14
        y: 10
        width: bubble.width - 28
        height: bubble.height - 20
    }
}
