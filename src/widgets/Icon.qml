import QtQuick
import Quavel

// A symbol from the bundled Material Icons font, by name.
Text {
    id: icon
    property string name
    property real size: 24

    readonly property var codepoints: ({
        "add": "\ue145",
        "admin_panel_settings": "\uef3d",
        "arrow_back": "\ue5c4",
        "arrow_forward_ios": "\ue5e1",
        "check": "\ue5ca",
        "close": "\ue5cd",
        "cloud_off": "\ue2c1",
        "content_copy": "\ue14d",
        "delete": "\ue872",
        "delete_outline": "\ue92e",
        "dns": "\ue875",
        "groups": "\uf233",
        "key": "\ue73c",
        "lock": "\ue897",
        "logout": "\ue9ba",
        "mic": "\ue029",
        "person": "\ue7fd",
        "person_add": "\ue7fe",
        "refresh": "\ue5d5",
        "search": "\ue8b6",
        "sell": "\uf05b",
        "settings": "\ue8b8",
        "vpn_key": "\ue0da",
        "wifi": "\ue63e",
        "workspace_premium": "\ue7af"
    })

    text: codepoints[name] || ""
    font.family: QuavelTheme.iconFamily
    font.pixelSize: size
    color: "white"
    horizontalAlignment: Text.AlignHCenter
    verticalAlignment: Text.AlignVCenter
}
