import QtQuick
import QtQuick.Controls.Basic
import QtQuick.Layouts
import Quavel

// Stands in for a sheet whose own work has not landed yet (people, devices, quality,
// screen sharing). Clearly marked, so nobody mistakes it for the real thing.
BottomSheet {
    id: sheet
    objectName: "placeholderSheet"
    property string title
    property string symbol: "settings"

    function show(title, symbol) {
        sheet.title = title
        sheet.symbol = symbol || "settings"
        open()
    }

    ColumnLayout {
        width: parent.width
        spacing: 12
        Icon { Layout.alignment: Qt.AlignHCenter; name: sheet.symbol; size: 36; color: QuavelTheme.shownAccent }
        Text {
            objectName: "placeholderTitle"
            Layout.fillWidth: true
            text: sheet.title
            color: "white"
            font.family: QuavelTheme.fontFamily
            font.pixelSize: 16
            font.weight: Font.Bold
            horizontalAlignment: Text.AlignHCenter
        }
        Text {
            Layout.fillWidth: true
            text: "این بخش هنوز ساخته نشده."
            color: Qt.rgba(1, 1, 1, 0.6)
            font.family: QuavelTheme.fontFamily
            font.pixelSize: 13
            horizontalAlignment: Text.AlignHCenter
        }
        Text {
            Layout.fillWidth: true
            text: "Placeholder"
            color: Qt.rgba(1, 1, 1, 0.3)
            font.family: QuavelTheme.fontFamily
            font.pixelSize: 11
            horizontalAlignment: Text.AlignHCenter
        }
        QuavelButton { Layout.fillWidth: true; text: "باشه"; onClicked: sheet.close() }
    }
}
