import QtQuick
import QtQuick.Controls.Basic
import Quavel

// The text field of the theme: filled with the surface colour, no outline, radius 14,
// a leading symbol and a label that floats to the top once there is text or focus.
TextField {
    id: field
    property string label
    property string icon
    property string trailingIcon
    signal trailingClicked()

    readonly property bool floated: activeFocus || text.length > 0

    color: "white"
    font.family: QuavelTheme.fontFamily
    font.pixelSize: 15
    selectionColor: QuavelTheme.shownAccent
    selectedTextColor: QuavelTheme.page
    placeholderTextColor: Qt.rgba(1, 1, 1, 0.45)
    leftPadding: icon.length > 0 ? 50 : 18
    rightPadding: trailingIcon.length > 0 ? 46 : 18
    topPadding: label.length > 0 ? 24 : 16
    bottomPadding: label.length > 0 ? 10 : 16
    implicitHeight: 56

    background: Rectangle {
        radius: 14
        color: QuavelTheme.surface
        border.width: field.activeFocus ? 1 : 0
        border.color: Qt.rgba(QuavelTheme.shownAccent.r, QuavelTheme.shownAccent.g, QuavelTheme.shownAccent.b, 0.5)

        Icon {
            visible: field.icon.length > 0
            name: field.icon
            size: 20
            color: field.activeFocus ? QuavelTheme.shownAccent : Qt.rgba(1, 1, 1, 0.55)
            anchors.verticalCenter: parent.verticalCenter
            x: 16
        }
        Text {
            visible: field.label.length > 0
            text: field.label
            font.family: QuavelTheme.fontFamily
            font.pixelSize: field.floated ? 11 : 15
            color: field.activeFocus ? QuavelTheme.shownAccent : Qt.rgba(1, 1, 1, 0.55)
            x: field.leftPadding
            y: field.floated ? 7 : (parent.height - height) / 2
            Behavior on y { NumberAnimation { duration: 120 } }
            Behavior on font.pixelSize { NumberAnimation { duration: 120 } }
        }
        ToolButton {
            visible: field.trailingIcon.length > 0
            anchors.verticalCenter: parent.verticalCenter
            anchors.right: parent.right
            anchors.rightMargin: 6
            onClicked: field.trailingClicked()
            contentItem: Icon { name: field.trailingIcon; size: 20; color: Qt.rgba(1, 1, 1, 0.6) }
            background: Item {}
        }
    }
}
