import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Basic
import QtQuick.Layouts
import Quavel

// "Connection log": the voice engine's diagnostic lines, newest first and live, to copy
// for support or clear.
BottomSheet {
    id: sheet
    objectName: "connectionLogSheet"
    sheetHeight: 0.85
    cornerRadius: 20

    ColumnLayout {
        anchors.fill: parent
        spacing: 8
        RowLayout {
            Layout.fillWidth: true
            Text {
                Layout.fillWidth: true
                text: "Connection log"
                color: "white"
                font.family: QuavelTheme.fontFamily
                font.pixelSize: 17
                font.weight: Font.Bold
            }
            ToolButton {
                objectName: "copyLogButton"
                ToolTip.visible: hovered
                ToolTip.text: "Copy"
                contentItem: Icon { name: "content_copy"; size: 20; color: Qt.rgba(1, 1, 1, 0.8) }
                background: Item {}
                onClicked: {
                    ConnectionLog.copy()
                    Nav.showMessage("لاگ کپی شد", 4000)
                }
            }
            ToolButton {
                objectName: "clearLogButton"
                ToolTip.visible: hovered
                ToolTip.text: "Clear"
                contentItem: Icon { name: "delete_outline"; size: 20; color: Qt.rgba(1, 1, 1, 0.8) }
                background: Item {}
                onClicked: ConnectionLog.clear()
            }
        }
        Rectangle { Layout.fillWidth: true; Layout.preferredHeight: 1; color: Qt.rgba(1, 1, 1, 0.08) }
        ListView {
            id: lines
            objectName: "logLines"
            Layout.fillWidth: true
            Layout.fillHeight: true
            clip: true
            model: ConnectionLog.newestFirst
            boundsBehavior: Flickable.StopAtBounds
            ScrollBar.vertical: ScrollBar {}
            delegate: TextEdit {
                required property string modelData
                width: ListView.view.width
                text: modelData
                readOnly: true
                selectByMouse: true
                wrapMode: TextEdit.WrapAnywhere
                color: ConnectionLog.colorFor(modelData)
                font.family: "DejaVu Sans Mono"
                font.pixelSize: 11
                bottomPadding: 3
            }
        }
    }
}
