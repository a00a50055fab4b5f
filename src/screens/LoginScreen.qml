import QtQuick
import QtQuick.Controls.Basic
import Quavel

// The sign-in screen. This first version is a marked placeholder; the form arrives with
// the login and registration screens.
Rectangle {
    id: root
    objectName: "loginScreen"
    color: QuavelTheme.page

    Text {
        anchors.centerIn: parent
        text: "Sign in"
        color: "white"
        font.family: QuavelTheme.fontFamily
        font.pixelSize: 24
        font.weight: Font.Bold
    }
}
