import QtQuick
import QtQuick.Controls.Basic
import Quavel

// The home screen: the group directory. This first version only greets the signed-in
// user; the directory itself arrives with the lobby.
Rectangle {
    id: root
    objectName: "homeScreen"
    property string username
    property bool isAdmin: false
    color: QuavelTheme.page

    Column {
        anchors.centerIn: parent
        spacing: 8
        Text {
            anchors.horizontalCenter: parent.horizontalCenter
            text: "Quavel"
            color: QuavelTheme.accent
            font.family: QuavelTheme.fontFamily
            font.pixelSize: 28
            font.weight: Font.ExtraBold
        }
        Text {
            anchors.horizontalCenter: parent.horizontalCenter
            text: root.username
            color: "white"
            font.family: QuavelTheme.fontFamily
            font.pixelSize: 16
        }
    }
}
