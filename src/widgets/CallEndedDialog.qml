import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Basic
import QtQuick.Layouts
import Quavel

// Why the call ended, shown over the page the room screen returned to. `dialog` carries
// the icon, its colour, the title, the body and whether the premium button is offered.
ModalDialog {
    id: dialog
    objectName: "callEndedDialog"
    property var content: ({})
    signal premiumChosen()

    width: Math.min(parent ? parent.width - 48 : 400, 400)
    topPadding: 22
    closePolicy: Popup.CloseOnEscape | Popup.CloseOnPressOutside

    ColumnLayout {
        width: parent.width
        spacing: 12
        Icon {
            objectName: "endIcon"
            Layout.alignment: Qt.AlignHCenter
            name: dialog.content.icon || ""
            size: 34
            color: dialog.content.iconColor || "white"
        }
        Text {
            objectName: "endTitle"
            Layout.fillWidth: true
            text: dialog.content.title || ""
            color: "white"
            font.family: QuavelTheme.fontFamily
            font.pixelSize: 17
            font.weight: Font.ExtraBold
            horizontalAlignment: Text.AlignHCenter
            wrapMode: Text.Wrap
        }
        Text {
            objectName: "endBody"
            Layout.fillWidth: true
            text: dialog.content.body || ""
            color: Qt.rgba(1, 1, 1, 0.7)
            font.family: QuavelTheme.fontFamily
            font.pixelSize: 13
            lineHeight: 1.9
            horizontalAlignment: Text.AlignHCenter
            wrapMode: Text.Wrap
        }
        RowLayout {
            Layout.alignment: Qt.AlignHCenter
            Layout.topMargin: 6
            spacing: 10
            QuavelButton {
                objectName: "premiumButton"
                visible: dialog.content.offersPremium === true
                text: "خرید اشتراک"
                onClicked: {
                    dialog.close()
                    dialog.premiumChosen()
                }
                contentItem: Row {
                    spacing: 6
                    Icon { name: "workspace_premium"; size: 18; color: QuavelTheme.page; anchors.verticalCenter: parent.verticalCenter }
                    Text {
                        text: "خرید اشتراک"
                        color: QuavelTheme.page
                        font.family: QuavelTheme.fontFamily
                        font.pixelSize: 14
                        font.weight: Font.DemiBold
                        anchors.verticalCenter: parent.verticalCenter
                    }
                }
            }
            QuavelButton {
                objectName: "endOkButton"
                text: "باشه"
                fill: dialog.content.offersPremium === true ? Qt.rgba(1, 1, 1, 0.12) : QuavelTheme.shownAccent
                ink: dialog.content.offersPremium === true ? "white" : QuavelTheme.page
                onClicked: dialog.close()
            }
        }
    }
}
