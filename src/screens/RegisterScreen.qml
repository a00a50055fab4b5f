import QtQuick
import QtQuick.Controls.Basic
import QtQuick.Layouts
import Quavel

// Create an account and sign in with it; the home screen then replaces this route and
// the login screen stays beneath it.
Rectangle {
    id: root
    objectName: "registerScreen"
    color: QuavelTheme.page

    LoginModel {
        id: model
        onSignedIn: (username, isAdmin) => Nav.replace(homeScreen, { username: username, isAdmin: isAdmin })
    }
    Component { id: homeScreen; HomeScreen {} }

    function submit() { model.registerAccount(userField.text, passwordField.text) }

    TopBar {
        id: bar
        title: "Create account"
        onBack: Nav.pop()
    }

    Flickable {
        anchors.top: bar.bottom
        anchors.left: parent.left
        anchors.right: parent.right
        anchors.bottom: parent.bottom
        contentHeight: Math.max(height, form.implicitHeight + 48)
        boundsBehavior: Flickable.StopAtBounds

        ColumnLayout {
            id: form
            width: Math.min(380, root.width - 48)
            x: (root.width - width) / 2
            y: Math.max(24, (parent.height - implicitHeight) / 2 - bar.height / 2)
            spacing: 0

            Reveal {
                Layout.alignment: Qt.AlignHCenter
                duration: 500
                scaleFrom: 0.4
                easingType: Easing.OutBack
                Icon { name: "person_add"; size: 54; color: QuavelTheme.shownAccent }
            }
            Item { implicitHeight: 28 }
            Reveal {
                Layout.fillWidth: true
                delay: 100
                dx: -24
                QuavelTextField {
                    id: userField
                    objectName: "usernameField"
                    width: parent.width
                    label: "Choose a username"
                    icon: "person"
                    onAccepted: passwordField.forceActiveFocus()
                }
            }
            Item { implicitHeight: 14 }
            Reveal {
                Layout.fillWidth: true
                delay: 180
                dx: -24
                QuavelTextField {
                    id: passwordField
                    objectName: "passwordField"
                    width: parent.width
                    label: "Choose a password"
                    icon: "lock"
                    echoMode: TextInput.Password
                    passwordCharacter: "•"
                    onAccepted: root.submit()
                }
            }
            ShakeText {
                objectName: "errorText"
                Layout.fillWidth: true
                Layout.topMargin: 14
                text: model.errorText
            }
            Item { implicitHeight: 22 }
            Reveal {
                Layout.fillWidth: true
                delay: 260
                QuavelButton {
                    objectName: "createButton"
                    width: parent.width
                    text: "CREATE ACCOUNT"
                    busy: model.busy
                    onClicked: root.submit()
                }
            }
        }
    }
}
