import QtQuick
import QtQuick.Controls.Basic
import Quavel

// The application frame: one navigation stack whose first route holds the lock gate
// (and, beneath it, the start-up gate), plus the shared message bar.
ApplicationWindow {
    id: window
    title: "Quavel"
    width: 1100
    height: 720
    minimumWidth: 420
    minimumHeight: 560
    visible: false
    color: QuavelTheme.page
    font.family: QuavelTheme.fontFamily

    palette.window: QuavelTheme.page
    palette.windowText: "white"
    palette.base: QuavelTheme.surface
    palette.alternateBase: QuavelTheme.surface
    palette.text: "white"
    palette.button: QuavelTheme.shownAccent
    palette.buttonText: QuavelTheme.page
    palette.highlight: QuavelTheme.shownAccent
    palette.highlightedText: QuavelTheme.page
    palette.placeholderText: QuavelTheme.dim
    palette.toolTipBase: QuavelTheme.surface
    palette.toolTipText: "white"
    palette.dark: QuavelTheme.shownAccent
    palette.mid: Qt.rgba(1, 1, 1, 0.2)

    StackView {
        id: stack
        objectName: "navigation"
        anchors.fill: parent
        initialItem: AppLockGate {}
    }

    MessageBar { id: messageBar }

    Component.onCompleted: {
        Nav.stack = stack
        Nav.messageBar = messageBar
    }
}
