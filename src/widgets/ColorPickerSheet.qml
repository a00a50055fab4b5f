import QtQuick
import QtQuick.Controls.Basic
import QtQuick.Layouts
import Quavel

// The shared colour chooser: saturation-value panel, hue bar and hexadecimal field.
// Open it with `open()` after setting `initialColor`; every change is reported through
// `colorChanged(color)` at once, and closing keeps the last colour reported.
BottomSheet {
    id: sheet
    property alias initialColor: picker.initialColor
    signal colorChanged(color color)

    cornerRadius: 24

    ColorPickerModel {
        id: picker
        onColorChanged: (c) => sheet.colorChanged(c)
    }

    ColumnLayout {
        width: parent.width
        spacing: 16

        RowLayout {
            Layout.fillWidth: true
            spacing: 12
            Rectangle {
                implicitWidth: 44
                implicitHeight: 44
                radius: 12
                color: picker.color
                border.color: Qt.rgba(1, 1, 1, 0.25)
            }
            Text {
                Layout.fillWidth: true
                text: "رنگ دلخواه"
                color: "white"
                font.family: QuavelTheme.fontFamily
                font.pixelSize: 16
                font.weight: Font.Bold
            }
            ToolButton {
                objectName: "copyHex"
                ToolTip.visible: hovered
                ToolTip.text: "کپی کد رنگ"
                contentItem: Icon { name: "content_copy"; size: 20; color: QuavelTheme.shownAccent }
                background: Item {}
                onClicked: {
                    const hex = picker.toHex(picker.color)
                    Clipboard.setText(hex)
                    Nav.showMessage(hex + " کپی شد")
                }
            }
        }

        // Saturation (left to right) and value (top to bottom) of the current hue.
        Item {
            id: panel
            objectName: "svPanel"
            Layout.fillWidth: true
            Layout.preferredHeight: width / 1.6
            Rectangle {
                anchors.fill: parent
                radius: 16
                gradient: Gradient {
                    orientation: Gradient.Horizontal
                    GradientStop { position: 0; color: "white" }
                    GradientStop { position: 1; color: picker.pureHue }
                }
            }
            Rectangle {
                anchors.fill: parent
                radius: 16
                gradient: Gradient {
                    GradientStop { position: 0; color: "transparent" }
                    GradientStop { position: 1; color: "black" }
                }
            }
            Rectangle {
                width: 20
                height: 20
                radius: 10
                color: "transparent"
                border.color: "white"
                border.width: 2.5
                x: picker.saturation * panel.width - 10
                y: (1 - picker.value) * panel.height - 10
            }
            MouseArea {
                anchors.fill: parent
                preventStealing: true
                onPressed: (m) => picker.pickSaturationValue(m.x, m.y, width, height)
                onPositionChanged: (m) => picker.pickSaturationValue(m.x, m.y, width, height)
            }
        }

        Item {
            id: hueBar
            objectName: "hueBar"
            Layout.fillWidth: true
            Layout.preferredHeight: 30
            Rectangle {
                anchors.fill: parent
                radius: 15
                gradient: Gradient {
                    orientation: Gradient.Horizontal
                    GradientStop { position: 0 / 6; color: "#FF0000" }
                    GradientStop { position: 1 / 6; color: "#FFFF00" }
                    GradientStop { position: 2 / 6; color: "#00FF00" }
                    GradientStop { position: 3 / 6; color: "#00FFFF" }
                    GradientStop { position: 4 / 6; color: "#0000FF" }
                    GradientStop { position: 5 / 6; color: "#FF00FF" }
                    GradientStop { position: 6 / 6; color: "#FF0000" }
                }
            }
            Rectangle {
                width: 6
                height: parent.height + 4
                y: -2
                radius: 3
                color: "white"
                border.color: Qt.rgba(0, 0, 0, 0.25)
                x: picker.hue / 360 * hueBar.width - 3
            }
            MouseArea {
                anchors.fill: parent
                preventStealing: true
                onPressed: (m) => picker.pickHue(m.x, width)
                onPositionChanged: (m) => picker.pickHue(m.x, width)
            }
        }

        QuavelTextField {
            id: hexField
            objectName: "hexField"
            Layout.fillWidth: true
            label: "کد رنگ (Hex)"
            icon: "sell"
            text: picker.hexText
            maximumLength: 7
            validator: RegularExpressionValidator { regularExpression: /[#0-9a-fA-F]*/ }
            horizontalAlignment: TextInput.AlignLeft
            LayoutMirroring.enabled: false
            onTextEdited: picker.hexText = text
            onAccepted: picker.submitHex()
        }

        QuavelButton {
            Layout.fillWidth: true
            text: "تمام"
            onClicked: sheet.close()
        }
    }
}
