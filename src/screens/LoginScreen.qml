import QtQuick
import QtQuick.Controls.Basic
import QtQuick.Layouts
import QtQuick.Shapes
import Quavel

// Sign in with a user name and password; on success the home screen replaces this route.
Rectangle {
    id: root
    objectName: "loginScreen"
    color: QuavelTheme.page

    readonly property color accent: QuavelTheme.shownAccent

    LoginModel {
        id: model
        onSignedIn: (username, isAdmin) => Nav.replace(homeScreen, { username: username, isAdmin: isAdmin })
    }
    Component.onCompleted: model.probeRegistration()

    Component { id: homeScreen; HomeScreen {} }
    Component { id: registerScreen; RegisterScreen {} }
    PremiumSheet { id: premiumSheet }

    function submit() { model.login(userField.text, passwordField.text) }

    Flickable {
        anchors.fill: parent
        contentHeight: Math.max(height, form.implicitHeight + 48)
        boundsBehavior: Flickable.StopAtBounds

        ColumnLayout {
            id: form
            width: Math.min(380, root.width - 48)
            x: (root.width - width) / 2
            y: Math.max(24, (root.height - implicitHeight) / 2)
            spacing: 0

            Reveal {
                Layout.alignment: Qt.AlignHCenter
                duration: 600
                scaleFrom: 0.4
                easingType: Easing.OutBack
                Item {
                    width: 92
                    height: 92
                    Shape {
                        anchors.fill: parent
                        layer.enabled: true
                        layer.samples: 4
                        ShapePath {
                            strokeWidth: -1
                            fillGradient: RadialGradient {
                                centerX: 46; centerY: 46; centerRadius: 46
                                focalX: 46; focalY: 46
                                GradientStop { position: 0; color: Qt.rgba(root.accent.r, root.accent.g, root.accent.b, 0.9) }
                                GradientStop { position: 1; color: Qt.rgba(root.accent.r, root.accent.g, root.accent.b, 0.15) }
                            }
                            PathAngleArc { centerX: 46; centerY: 46; radiusX: 46; radiusY: 46; startAngle: 0; sweepAngle: 360 }
                        }
                    }
                    Icon { anchors.centerIn: parent; name: "mic"; size: 46; color: QuavelTheme.page }
                }
            }
            Item { implicitHeight: 22 }
            Reveal {
                Layout.alignment: Qt.AlignHCenter
                delay: 150
                dy: 16
                Text {
                    text: "QUAVEL"
                    color: root.accent
                    font.family: QuavelTheme.fontFamily
                    font.pixelSize: 30
                    font.weight: Font.ExtraBold
                    font.letterSpacing: 6
                }
            }
            Item { implicitHeight: 6 }
            Reveal {
                Layout.alignment: Qt.AlignHCenter
                delay: 300
                Text {
                    text: "Voice meets you"
                    color: Qt.rgba(root.accent.r, root.accent.g, root.accent.b, 0.5)
                    font.family: QuavelTheme.fontFamily
                    font.pixelSize: 12
                    font.letterSpacing: 2
                }
            }
            Item { implicitHeight: 36 }
            Reveal {
                Layout.fillWidth: true
                delay: 350
                dx: -24
                QuavelTextField {
                    id: userField
                    objectName: "usernameField"
                    width: parent.width
                    label: "Username"
                    icon: "person"
                    onAccepted: passwordField.forceActiveFocus()
                }
            }
            Item { implicitHeight: 14 }
            Reveal {
                Layout.fillWidth: true
                delay: 420
                dx: -24
                QuavelTextField {
                    id: passwordField
                    objectName: "passwordField"
                    width: parent.width
                    label: "Password"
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
                delay: 500
                scaleFrom: 0.92
                QuavelButton {
                    objectName: "enterButton"
                    width: parent.width
                    text: "ENTER"
                    busy: model.busy
                    onClicked: root.submit()
                }
            }
            Item { implicitHeight: 12 }
            Reveal {
                Layout.alignment: Qt.AlignHCenter
                delay: 600
                Button {
                    objectName: "accountLink"
                    flat: true
                    background: Item {}
                    contentItem: Text {
                        text: model.registrationOpen ? "New here? Create an account" : "حساب نداری؟ برای ساخت حساب کلیک کن"
                        color: Qt.rgba(root.accent.r, root.accent.g, root.accent.b, 0.85)
                        font.family: QuavelTheme.fontFamily
                        font.pixelSize: 13
                    }
                    onClicked: model.registrationOpen ? Nav.push(registerScreen) : premiumSheet.open()
                }
            }
        }
    }
}
