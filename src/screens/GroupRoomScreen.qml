import QtQuick
import QtQuick.Controls.Basic
import Quavel

// A group's voice room. This first version is a marked placeholder that carries the
// group it was opened for; the call itself arrives with the room screen.
AppBackground {
    id: root
    objectName: "groupRoomScreen"
    property int groupId: 0
    property string groupName
    property string username

    TopBar { id: bar; title: root.groupName; onBack: Nav.pop() }
    Text {
        anchors.centerIn: parent
        text: "اتاق صوتی «" + root.groupName + "» (#" + root.groupId + ")"
        color: Qt.rgba(1, 1, 1, 0.7)
        font.family: QuavelTheme.fontFamily
        font.pixelSize: 16
    }
}
