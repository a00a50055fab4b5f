import QtQuick
import Quavel

// A symbol from the bundled Material Icons font, by name.
Text {
    id: icon
    property string name
    property real size: 24

    readonly property var codepoints: ({
        "add": "\ue145",
        "arrow_back": "\ue5c4",
        "check": "\ue5ca",
        "close": "\ue5cd",
        "cloud_off": "\ue2c1",
        "content_copy": "\ue14d",
        "delete": "\ue872",
        "dns": "\ue875",
        "lock": "\ue897",
        "logout": "\ue9ba",
        "refresh": "\ue5d5",
        "sell": "\uf05b",
        "settings": "\ue8b8",
        "wifi": "\ue63e"
    })

    text: codepoints[name] || ""
    font.family: QuavelTheme.iconFamily
    font.pixelSize: size
    color: "white"
    horizontalAlignment: Text.AlignHCenter
    verticalAlignment: Text.AlignVCenter
}
