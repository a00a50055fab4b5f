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
        "block": "\ue14b",
        "bug_report": "\ue868",
        "check": "\ue5ca",
        "clear_all": "\ue0b8",
        "close": "\ue5cd",
        "cloud_off": "\ue2c1",
        "content_copy": "\ue14d",
        "delete": "\ue872",
        "delete_outline": "\ue92e",
        "devices": "\ue1b1",
        "dns": "\ue875",
        "error_outline": "\ue001",
        "graphic_eq": "\ue1b8",
        "groups": "\uf233",
        "headset": "\ue310",
        "headset_mic": "\ue311",
        "headset_off": "\ue33a",
        "hourglass_disabled": "\uef53",
        "hourglass_empty": "\ue88b",
        "hourglass_top": "\uea5b",
        "key": "\ue73c",
        "keyboard_double_arrow_down": "\uead0",
        "link_off": "\ue16f",
        "lock": "\ue897",
        "logout": "\ue9ba",
        "mic": "\ue029",
        "mic_off": "\ue02b",
        "network_ping": "\uebca",
        "people": "\ue7fb",
        "person": "\ue7fd",
        "person_add": "\ue7fe",
        "refresh": "\ue5d5",
        "reply": "\ue15e",
        "screen_share": "\ue0e2",
        "search": "\ue8b6",
        "sell": "\uf05b",
        "send": "\ue163",
        "settings": "\ue8b8",
        "stop_screen_share": "\ue0e3",
        "sync": "\ue627",
        "sync_problem": "\ue629",
        "timer": "\ue425",
        "timer_off": "\ue426",
        "trending_down": "\ue8e3",
        "trending_up": "\ue8e5",
        "tune": "\ue429",
        "volume_off": "\ue04f",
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
