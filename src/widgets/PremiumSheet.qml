import QtQuick
import QtQuick.Controls.Basic
import QtQuick.Layouts
import Quavel

// How to get an account or a subscription. This first version only says where to ask;
// the full presentation with plans and contacts comes with the premium sheets.
BottomSheet {
    id: sheet
    objectName: "premiumSheet"

    ColumnLayout {
        width: parent.width
        spacing: 14
        Icon { Layout.alignment: Qt.AlignHCenter; name: "workspace_premium"; size: 40; color: QuavelTheme.shownAccent }
        Text {
            Layout.fillWidth: true
            text: "ساخت حساب فعلاً از طریق پشتیبانی انجام میشه."
            color: "white"
            font.family: QuavelTheme.fontFamily
            font.pixelSize: 15
            font.weight: Font.Bold
            horizontalAlignment: Text.AlignHCenter
            wrapMode: Text.Wrap
        }
        Text {
            Layout.fillWidth: true
            text: "برای گرفتن حساب به پشتیبانی پیام بده."
            color: Qt.rgba(1, 1, 1, 0.6)
            font.family: QuavelTheme.fontFamily
            font.pixelSize: 13
            horizontalAlignment: Text.AlignHCenter
            wrapMode: Text.Wrap
        }
        QuavelButton { Layout.fillWidth: true; text: "باشه"; onClicked: sheet.close() }
    }
}
