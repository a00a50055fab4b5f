import QtQuick
import Quavel

// The settings screen. This first version is a marked placeholder.
AppBackground {
    id: root
    objectName: "settingsScreen"
    TopBar { title: "تنظیمات"; onBack: Nav.pop() }
}
