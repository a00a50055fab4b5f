import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Basic
import QtQuick.Layouts
import Qt5Compat.GraphicalEffects as GE
import Quavel

// The actions of one chat message on a frosted card next to its bubble: a preview of the
// text, reply, copy and, when offered, delete. A tap outside closes it.
Popup {
    id: popup
    objectName: "messageActionsPopup"

    property color accent: QuavelTheme.shownAccent
    property var message: ({})
    property var deleteAction: null
    property var replyAction: null
    readonly property bool offersDelete: typeof deleteAction === "function"
    // Insets of the window the popup keeps clear of (none on the desktop).
    property real windowTopInset: 0
    property real windowBottomInset: 0

    // `anchorPos` is the bubble's top-left corner in window coordinates; both it and
    // `anchorSize` are zero when the bubble is not laid out.
    function show(accent, anchorPos, anchorSize, message, onDelete, onReply) {
        popup.accent = accent
        popup.message = message
        popup.deleteAction = onDelete || null
        popup.replyAction = onReply || null
        const window = parent ? Qt.size(parent.width, parent.height) : Qt.size(0, 0)
        const at = ChatGeometry.popupPosition(anchorPos, anchorSize, window, windowTopInset, windowBottomInset, offersDelete)
        x = at.x
        y = at.y
        open()
    }

    parent: Overlay.overlay
    width: ChatGeometry.popupWidth
    height: ChatGeometry.popupHeight(offersDelete)
    padding: 0
    modal: true
    dim: true
    Overlay.modal: Rectangle { color: Qt.rgba(0, 0, 0, 0.25) }
    closePolicy: Popup.CloseOnPressOutside | Popup.CloseOnEscape
    transformOrigin: Item.Top

    enter: Transition {
        NumberAnimation { property: "opacity"; from: 0; to: 1; duration: 160; easing.type: Easing.OutCubic }
        NumberAnimation { property: "scale"; from: 0.85; to: 1; duration: 220; easing.type: Easing.OutBack }
    }
    exit: Transition { NumberAnimation { property: "opacity"; to: 0; duration: 120 } }

    // The frosted card: the page behind it blurred, a faint white fill and border, a soft
    // shadow. The software renderer has no shader effects; there the card is an almost
    // opaque panel so the text stays readable over the chat.
    readonly property bool canBlur: background ? background.rendererBlurs : false
    background: Item {
        readonly property bool rendererBlurs: GraphicsInfo.api !== GraphicsInfo.Software
        GE.DropShadow {
            anchors.fill: card
            visible: popup.canBlur
            source: card
            verticalOffset: 8
            radius: 24
            samples: 49
            color: Qt.rgba(0, 0, 0, 0.35)
        }
        Rectangle {
            visible: !popup.canBlur
            x: 0; y: 6
            width: card.width; height: card.height
            radius: 16
            color: Qt.rgba(0, 0, 0, 0.35)
        }
        Item {
            id: card
            anchors.fill: parent
            Item {
                anchors.fill: parent
                visible: popup.canBlur
                layer.enabled: popup.canBlur
                layer.effect: GE.OpacityMask { maskSource: Rectangle { width: card.width; height: card.height; radius: 16 } }
                ShaderEffectSource {
                    id: backdrop
                    anchors.fill: parent
                    visible: false
                    sourceItem: popup.parent && popup.parent.parent ? popup.parent.parent.contentItem || null : null
                    sourceRect: Qt.rect(popup.x, popup.y, popup.width, popup.height)
                    live: false
                }
                GE.GaussianBlur {
                    anchors.fill: parent
                    source: backdrop
                    radius: 54
                    samples: 109
                    deviation: 18
                }
            }
            Rectangle {
                anchors.fill: parent
                radius: 16
                color: popup.canBlur ? Qt.rgba(1, 1, 1, 0.07) : Qt.rgba(0.16, 0.16, 0.18, 0.97)
                border.color: Qt.rgba(1, 1, 1, 0.14)
                border.width: 1
            }
        }
    }

    contentItem: ColumnLayout {
        spacing: 0
        Text {
            objectName: "actionsPreview"
            Layout.fillWidth: true
            Layout.preferredHeight: 40
            leftPadding: 14
            rightPadding: 14
            verticalAlignment: Text.AlignVCenter
            text: (popup.message.rtl ? "\u200F" : "\u200E") + (popup.message.content || "")
            horizontalAlignment: popup.message.rtl ? Text.AlignRight : Text.AlignLeft
            elide: popup.message.rtl ? Text.ElideLeft : Text.ElideRight
            maximumLineCount: 1
            color: Qt.rgba(1, 1, 1, 0.45)
            font.family: QuavelTheme.fontFamily
            font.pixelSize: 11
        }
        Divider {}
        ActionRow {
            objectName: "replyAction"
            label: "پاسخ"
            symbol: "reply"
            tint: popup.accent
            onChosen: {
                const reply = popup.replyAction
                popup.close()
                if (reply)
                    reply()
            }
        }
        Divider {}
        ActionRow {
            objectName: "copyAction"
            label: "کپی متن"
            symbol: "content_copy"
            tint: Qt.rgba(1, 1, 1, 0.7)
            onChosen: {
                Clipboard.setText(popup.message.content || "")
                popup.close()
                Nav.showMessage("متن کپی شد", 4000)
            }
        }
        Divider { visible: popup.offersDelete }
        ActionRow {
            objectName: "deleteAction"
            visible: popup.offersDelete
            label: "حذف پیام"
            symbol: "delete_outline"
            tint: "#FF5252"
            onChosen: {
                const remove = popup.deleteAction
                popup.close()
                if (remove)
                    remove()
            }
        }
        Item { Layout.fillHeight: true }
    }

    component Divider: Rectangle {
        Layout.fillWidth: true
        Layout.preferredHeight: 1
        color: Qt.rgba(1, 1, 1, 0.1)
    }

    component ActionRow: Item {
        id: actionRow
        property string label
        property string symbol
        property color tint
        signal chosen()
        Layout.fillWidth: true
        Layout.preferredHeight: 43
        Rectangle {
            anchors.fill: parent
            color: Qt.rgba(1, 1, 1, tap.pressed ? 0.08 : hover.hovered ? 0.04 : 0)
        }
        RowLayout {
            anchors.fill: parent
            anchors.leftMargin: 14
            anchors.rightMargin: 14
            spacing: 10
            Icon { name: actionRow.symbol; size: 17; color: actionRow.tint }
            Text {
                Layout.fillWidth: true
                text: actionRow.label
                // Beside its icon, as the row reads left to right.
                horizontalAlignment: Text.AlignLeft
                color: actionRow.tint
                font.family: QuavelTheme.fontFamily
                font.pixelSize: 14
                font.weight: Font.DemiBold
            }
        }
        HoverHandler { id: hover }
        TapHandler { id: tap; onTapped: actionRow.chosen() }
    }
}
