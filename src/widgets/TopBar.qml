import QtQuick
import QtQuick.Controls.Basic
import QtQuick.Layouts
import Quavel

// A top bar on the page colour: back arrow, title in the accent colour, optional actions.
Rectangle {
    id: bar
    property string title
    property bool showBack: true
    default property alias actions: actionRow.data
    signal back()

    width: parent ? parent.width : 0
    height: 56
    color: QuavelTheme.page

    RowLayout {
        anchors.fill: parent
        anchors.leftMargin: 8
        anchors.rightMargin: 8
        spacing: 4
        ToolButton {
            objectName: "backButton"
            visible: bar.showBack
            contentItem: Icon { name: "arrow_back"; size: 22; color: QuavelTheme.shownAccent }
            background: Item {}
            onClicked: bar.back()
        }
        Text {
            Layout.fillWidth: true
            text: bar.title
            color: QuavelTheme.shownAccent
            font.family: QuavelTheme.fontFamily
            font.pixelSize: 19
            font.weight: Font.DemiBold
            elide: Text.ElideRight
        }
        Row { id: actionRow; spacing: 4 }
    }
}
