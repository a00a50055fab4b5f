import QtQuick
import Quavel

// The administration console. This first version is a marked placeholder.
Rectangle {
    id: root
    objectName: "adminScreen"
    color: QuavelTheme.page
    TopBar { title: "Admin"; onBack: Nav.pop() }
}
