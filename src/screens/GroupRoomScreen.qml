import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Basic
import QtQuick.Layouts
import QtQuick.Shapes
import Quavel

// A group's voice room: status, banners, the members with their speaking rings, the chat
// and the controls. The visit lives as long as this page: closing it leaves the room.
// The rules live in RoomScreenModel; this file arranges and animates.
AppBackground {
    id: root
    objectName: "groupRoomScreen"

    property int groupId: 0
    property string groupName
    property string username
    // The session token; the signed-in session's when left empty.
    property string token

    readonly property color red: "#FF5252"
    readonly property color orange: "#FFAB40"
    readonly property color green: "#69F0AE"
    readonly property color amber: "#FFD740"
    readonly property color panel: "#17171A"
    readonly property color ink: "#0A0A0B"
    readonly property color accent: QuavelTheme.shownAccent

    readonly property alias roomModel: room
    // False from the moment the page starts closing: delayed work then does nothing.
    property bool shown: true

    RoomScreenModel {
        id: room
        groupId: root.groupId
        groupName: root.groupName
        username: root.username
        token: root.token
        accent: root.accent
        onScrollToBottomRequested: (animated) => root._scrollToBottom(animated)
        onTransientMessage: (text, durationMs) => { if (root.shown) Nav.showMessage(text, durationMs) }
        onCallEnded: (dialog) => root._endCall(dialog)
        onLeaveRequested: root._leave()
    }

    Component.onCompleted: room.open()
    Component.onDestruction: room.close()
    StackView.onRemoved: { root.shown = false; room.close() }

    // ------------------------------------------------------------ life cycle

    // Every popup this page may have open over it.
    readonly property var _popups: [actionsPopup, deleteDialog, logSheet, placeholder, premium]

    function _closeOverlays() {
        for (const popup of _popups) {
            if (popup && popup.opened)
                popup.close()
        }
    }

    // Closes this page (and whatever is open over it): the room is left at once.
    function _leave() {
        if (!shown)
            return
        shown = false
        _closeOverlays()
        room.close()
        const stack = root.StackView.view
        if (stack && root.StackView.index > 0)
            stack.pop(stack.get(root.StackView.index - 1))
    }

    // The service ended the visit and the grace time is over: close, then explain.
    function _endCall(dialog) {
        _leave()
        _showEndDialog(dialog)
    }
    // Shown by the navigation once this page is gone, over the page beneath.
    function _showEndDialog(dialog) {
        // Once a quota service exists it is asked to refresh here.
        Nav.showCallEnded(dialog)
    }

    // ------------------------------------------------------------ launchers

    function _openPeopleSheet(focus) { placeholder.show(focus ? "افراد و صدا — " + focus : "افراد و صدا", "people") }
    function _openDeviceSheet() { placeholder.show("میکروفون و بلندگو", "headset_mic") }
    function _openQualitySheet() { placeholder.show("کیفیت صدا", "tune") }
    function _toggleScreenShare() { placeholder.show(room.iAmSharing ? "توقف اشتراک صفحه" : "اشتراک صفحه", "screen_share") }
    function _openDebugSheet() { logSheet.open() }
    function _openPremiumSheet() { premium.open() }

    // ------------------------------------------------------------ chat scrolling

    function _maxExtent() {
        return Math.max(chatList.originY - chatList.topMargin,
                        chatList.originY + chatList.contentHeight + chatList.bottomMargin - chatList.height)
    }
    function _onScroll() {
        room.onScroll(chatList.visible, _maxExtent(), chatList.contentY)
    }
    function _isAtBottom() { return room.isAtBottom }

    // Two passes: the first reaches the end as laid out now, the second the end once the
    // rows the first brought into view have been laid out.
    function _scrollToBottom(animated) {
        Qt.callLater(() => {
            if (!root.shown || !chatList.visible)
                return
            // A jump wins over a glide still under way (it would stop short of the new end).
            scrollAnimation.stop()
            chatList.forceLayout()
            chatList.positionViewAtEnd()
            Qt.callLater(() => {
                if (!root.shown || !chatList.visible)
                    return
                chatList.forceLayout()
                if (animated) {
                    scrollAnimation.to = root._maxExtent()
                    scrollAnimation.restart()
                } else {
                    scrollAnimation.stop()
                    chatList.positionViewAtEnd()
                }
            })
        })
    }

    // ------------------------------------------------------------ chat actions

    function _sendChat() {
        if (!room.sendChat(input.text))
            return
        input.clear()
        input.forceActiveFocus()
    }

    function _replyTo(message) {
        room.setReplyTarget(message)
        input.forceActiveFocus()
    }

    function _openMessageActions(index, bubble) {
        const message = room.messages.get(index)
        if (!message.content && message.content !== "")
            return
        const laidOut = bubble && bubble.width > 0
        const at = laidOut ? bubble.mapToItem(null, 0, 0) : Qt.point(0, 0)
        const size = laidOut ? Qt.size(bubble.width, bubble.height) : Qt.size(0, 0)
        const onDelete = message.canDelete && message.messageId !== null ? () => root._confirmDelete(message) : null
        actionsPopup.show(root.accent, at, size, message, onDelete, () => root._replyTo(message))
    }

    function _confirmDelete(message) {
        deleteDialog.message = message
        deleteDialog.open()
    }

    // ------------------------------------------------------------ layout

    TopBar {
        id: bar
        objectName: "roomTopBar"
        title: root.groupName
        color: "transparent"
        onBack: root._leave()

        BarAction {
            objectName: "screenShareAction"
            symbol: room.iAmSharing ? "stop_screen_share" : "screen_share"
            tint: room.iAmSharing ? root.red : "white"
            tip: room.iAmSharing ? "توقف اشتراک صفحه" : "اشتراک صفحه"
            onClicked: root._toggleScreenShare()
            Icon {
                objectName: "screenShareLock"
                visible: !room.canScreenShare
                name: "lock"
                size: 11
                color: root.amber
                x: parent.width / 2 + 5
                y: parent.height / 2 + 3
            }
        }
        BarAction {
            objectName: "peopleAction"
            symbol: "people"
            tip: "افراد و صدا"
            onClicked: root._openPeopleSheet("")
            Rectangle {
                objectName: "bansDot"
                visible: room.showBansDot
                width: 8
                height: 8
                radius: 4
                color: root.red
                x: parent.width / 2 + 6
                y: parent.height / 2 - 11
            }
        }
        BarAction {
            objectName: "devicesAction"
            symbol: "headset_mic"
            tip: "میکروفون و بلندگو"
            onClicked: root._openDeviceSheet()
        }
        BarAction {
            objectName: "qualityAction"
            symbol: "tune"
            tip: "کیفیت صدا"
            onClicked: root._openQualitySheet()
        }
    }

    ColumnLayout {
        anchors.top: bar.bottom
        anchors.left: parent.left
        anchors.right: parent.right
        anchors.bottom: parent.bottom
        spacing: 0

        StatusBar { Layout.fillWidth: true }

        Banner {
            objectName: "_RelayFailureBanner"
            visible: room.relayFailed
            tone: root.red
            fillAlpha: 0.12
            borderAlpha: 0.5
            symbol: "cloud_off"
            text: "به سرور صدا وصل نشد. اتصال اینترنت رو چک کن؛ اگه مشکل ادامه داشت لاگ رو برای پشتیبانی بفرست."
            buttonText: "لاگ"
            onButtonClicked: root._openDebugSheet()
        }

        // The shared screen itself arrives with screen sharing; until then a marked stand-in.
        Rectangle {
            objectName: "remoteScreenView"
            visible: room.showRemoteScreen
            Layout.fillWidth: true
            Layout.leftMargin: 12
            Layout.rightMargin: 12
            Layout.topMargin: 10
            Layout.preferredHeight: 120
            radius: 14
            color: Qt.rgba(0, 0, 0, 0.4)
            Text {
                anchors.centerIn: parent
                text: "اشتراک صفحه (Placeholder)"
                color: Qt.rgba(1, 1, 1, 0.5)
                font.family: QuavelTheme.fontFamily
                font.pixelSize: 12
            }
        }

        Banner {
            objectName: "_SharingBanner"
            visible: room.iAmSharing
            tone: root.red
            fillAlpha: 0.10
            borderAlpha: 0.45
            symbol: "screen_share"
            textSize: 11.5
            text: "داری صفحهات رو به اشتراک میذاری. تا وقتی استریم فعاله، کسی دیگه نمیتونه وارد روم شه."
        }

        Banner {
            objectName: "_RoomMutedBanner"
            visible: room.roomMutedMe
            tone: root.orange
            fillAlpha: 0.12
            borderAlpha: 0.5
            symbol: "mic_off"
            text: "توسط مدیر روم بیصدا شدی. تا وقتی خودش باز نکنه، میکروفونت کار نمیکنه."
        }

        Banner {
            objectName: "_QuotaWarningBanner"
            visible: room.quotaBanner
            entering: true
            tone: room.quotaCritical ? root.red : root.orange
            fill: root.panel
            borderAlpha: 0.5
            symbol: room.quotaCritical ? "timer_off" : "timer"
            text: room.quotaText
            buttonText: "اشتراک"
            onButtonClicked: root._openPremiumSheet()
        }

        Banner {
            objectName: "_NoticeBanner"
            visible: room.noticeShown
            entering: true
            tone: room.noticeIsDowngrade ? root.orange : root.green
            fill: root.panel
            borderAlpha: 0.45
            symbol: room.noticeIsDowngrade ? "trending_down" : "trending_up"
            text: room.noticeText
        }

        MemberGrid { Layout.fillWidth: true }

        Rectangle { Layout.fillWidth: true; Layout.preferredHeight: 1; color: Qt.rgba(1, 1, 1, 0.08) }

        // The chat.
        Item {
            id: chatArea
            Layout.fillWidth: true
            Layout.fillHeight: true
            clip: true

            BusyIndicator {
                objectName: "historyProgress"
                anchors.centerIn: parent
                width: 22
                height: 22
                padding: 0
                visible: !chatList.visible
                running: visible
            }

            ListView {
                id: chatList
                objectName: "chatList"
                anchors.fill: parent
                visible: !room.historyLoading || room.messages.count > 0
                model: room.messages
                topMargin: 14
                bottomMargin: 26
                spacing: 0
                boundsBehavior: Flickable.StopAtBounds
                cacheBuffer: 400
                ScrollBar.vertical: ScrollBar {}
                onContentYChanged: root._onScroll()
                onVisibleChanged: root._onScroll()
                delegate: MessageRow {}

                NumberAnimation {
                    id: scrollAnimation
                    target: chatList
                    property: "contentY"
                    duration: 220
                    easing.type: Easing.OutCubic
                }
            }

            // Jump to the latest message.
            Rectangle {
                id: jumpPill
                objectName: "jumpToLatest"
                visible: opacity > 0
                opacity: room.showJumpToLatest ? 1 : 0
                anchors.horizontalCenter: parent.horizontalCenter
                y: parent.height - height - 12 + (room.showJumpToLatest ? 0 : height * 0.4)
                width: pillRow.implicitWidth + 28
                height: 38
                radius: 20
                color: Qt.rgba(0x17 / 255, 0x17 / 255, 0x1A / 255, 0.95)
                border.color: Qt.rgba(1, 1, 1, 0.06)
                Behavior on opacity { NumberAnimation { duration: 180 } }
                Behavior on y { NumberAnimation { duration: 180; easing.type: Easing.OutCubic } }
                Rectangle {
                    z: -1
                    anchors.fill: parent
                    anchors.topMargin: 4
                    anchors.bottomMargin: -4
                    radius: 20
                    color: Qt.rgba(0, 0, 0, 0.3)
                }
                Row {
                    id: pillRow
                    anchors.centerIn: parent
                    spacing: 6
                    Icon { name: "keyboard_double_arrow_down"; size: 18; color: root.accent; anchors.verticalCenter: parent.verticalCenter }
                    Text {
                        text: "آخرین پیامها"
                        color: root.accent
                        font.family: QuavelTheme.fontFamily
                        font.pixelSize: 13
                        font.weight: Font.DemiBold
                        anchors.verticalCenter: parent.verticalCenter
                    }
                }
                TapHandler { onTapped: root._scrollToBottom(true) }
            }
        }

        // The reply bar, over the input row.
        Item {
            id: replyBar
            objectName: "_ReplyComposerBar"
            visible: room.hasReplyTarget
            Layout.fillWidth: true
            Layout.leftMargin: 12
            Layout.rightMargin: 12
            Layout.preferredHeight: 50
            Item {
                anchors.fill: parent
                clip: true
                Rectangle {
                    width: parent.width
                    height: parent.height + 14
                    radius: 14
                    color: Qt.rgba(0x17 / 255, 0x17 / 255, 0x1A / 255, 0.9)
                }
                Rectangle {
                    anchors.right: parent.right
                    anchors.rightMargin: 0
                    width: 3
                    height: parent.height
                    color: root.accent
                }
            }
            RowLayout {
                anchors.fill: parent
                anchors.leftMargin: 12
                anchors.rightMargin: 10
                spacing: 10
                Icon { name: "reply"; size: 18; color: root.accent }
                ColumnLayout {
                    Layout.fillWidth: true
                    spacing: 1
                    Text {
                        objectName: "replyAuthor"
                        Layout.fillWidth: true
                        text: "پاسخ به " + room.replyAuthor
                        color: root.accent
                        font.family: QuavelTheme.fontFamily
                        font.pixelSize: 11
                        font.weight: Font.Bold
                        elide: Text.ElideRight
                    }
                    Text {
                        objectName: "replyText"
                        Layout.fillWidth: true
                        text: (room.replyRtl ? "\u200F" : "\u200E") + room.replyText
                        horizontalAlignment: room.replyRtl ? Text.AlignRight : Text.AlignLeft
                        color: Qt.rgba(1, 1, 1, 0.54)
                        font.family: QuavelTheme.fontFamily
                        font.pixelSize: 12
                        maximumLineCount: 1
                        elide: room.replyRtl ? Text.ElideLeft : Text.ElideRight
                    }
                }
                ToolButton {
                    objectName: "replyClose"
                    contentItem: Icon { name: "close"; size: 18; color: Qt.rgba(1, 1, 1, 0.6) }
                    background: Item {}
                    onClicked: room.clearReplyTarget()
                }
            }
        }

        // Microphone, deafen, the message input and send.
        RowLayout {
            Layout.fillWidth: true
            Layout.leftMargin: 12
            Layout.rightMargin: 12
            Layout.topMargin: 8
            Layout.bottomMargin: 12
            spacing: 0

            StateDisc {
                objectName: "_MicButton"
                discColor: room.isMuted ? root.red : root.accent
                symbol: room.isMuted ? "mic_off" : "mic"
                duration: 200
                onTapped: room.toggleMute()
            }
            Item { Layout.preferredWidth: 8 }
            StateDisc {
                objectName: "_DeafenButton"
                discColor: room.isDeafened ? root.red : Qt.rgba(1, 1, 1, 0.24)
                symbol: room.isDeafened ? "headset_off" : "headset"
                duration: 250
                onTapped: room.toggleDeafen()
            }
            Item { Layout.preferredWidth: 10 }
            TextField {
                id: input
                objectName: "messageInput"
                Layout.fillWidth: true
                Layout.preferredHeight: 48
                placeholderText: "Message"
                placeholderTextColor: Qt.rgba(1, 1, 1, 0.4)
                color: "white"
                font.family: QuavelTheme.fontFamily
                font.pixelSize: 14
                leftPadding: 18
                rightPadding: 18
                selectionColor: root.accent
                selectedTextColor: root.ink
                background: Rectangle {
                    radius: 24
                    color: QuavelTheme.surface
                    border.width: input.activeFocus ? 1 : 0
                    border.color: Qt.rgba(root.accent.r, root.accent.g, root.accent.b, 0.45)
                }
                onAccepted: root._sendChat()
            }
            Item { Layout.preferredWidth: 8 }
            ToolButton {
                objectName: "sendButton"
                Layout.preferredWidth: 48
                Layout.preferredHeight: 48
                contentItem: Icon { name: "send"; size: 24; color: root.accent }
                background: Rectangle { radius: 24; color: parent.down ? Qt.rgba(1, 1, 1, 0.08) : "transparent" }
                onClicked: root._sendChat()
            }
        }
    }

    // ------------------------------------------------------------ popups

    MessageActionsPopup { id: actionsPopup }

    ModalDialog {
        id: deleteDialog
        objectName: "deleteMessageDialog"
        property var message: ({})
        readonly property bool own: message.author === root.username
        title: own ? "حذف پیام" : "حذف پیام " + (message.author || "")
        width: Math.min(parent ? parent.width - 48 : 400, 400)
        background: Rectangle { radius: 18; color: QuavelTheme.surface; border.color: Qt.rgba(1, 1, 1, 0.06) }
        header: Label {
            text: deleteDialog.title
            color: "white"
            font.family: QuavelTheme.fontFamily
            font.pixelSize: 16
            font.weight: Font.Bold
            padding: 20
            bottomPadding: 8
        }
        ColumnLayout {
            width: parent.width
            spacing: 12
            Text {
                Layout.fillWidth: true
                text: "این پیام برای همهی افراد روم حذف میشه و قابل برگشت نیست."
                color: Qt.rgba(1, 1, 1, 0.7)
                font.family: QuavelTheme.fontFamily
                font.pixelSize: 13
                lineHeight: 1.8
                wrapMode: Text.Wrap
            }
            Rectangle {
                Layout.fillWidth: true
                Layout.preferredHeight: quoted.implicitHeight + 20
                radius: 10
                color: Qt.rgba(0, 0, 0, 0.25)
                Text {
                    id: quoted
                    objectName: "deleteQuote"
                    x: 10
                    y: 10
                    width: parent.width - 20
                    text: (deleteDialog.message.rtl ? "\u200F" : "\u200E") + (deleteDialog.message.content || "")
                    horizontalAlignment: deleteDialog.message.rtl ? Text.AlignRight : Text.AlignLeft
                    color: Qt.rgba(1, 1, 1, 0.54)
                    font.family: QuavelTheme.fontFamily
                    font.pixelSize: 12
                    wrapMode: Text.Wrap
                    maximumLineCount: 3
                    elide: Text.ElideRight
                }
            }
            RowLayout {
                Layout.fillWidth: true
                Layout.topMargin: 4
                spacing: 10
                Item { Layout.fillWidth: true }
                QuavelButton {
                    objectName: "deleteMessageCancel"
                    text: "انصراف"
                    fill: Qt.rgba(1, 1, 1, 0.1)
                    ink: "white"
                    onClicked: deleteDialog.close()
                }
                QuavelButton {
                    objectName: "deleteMessageConfirm"
                    text: "حذف"
                    fill: root.red
                    ink: "white"
                    onClicked: {
                        const id = deleteDialog.message.messageId
                        deleteDialog.close()
                        room.deleteConfirmed(id === undefined ? null : id)
                    }
                }
            }
        }
    }

    ConnectionLogSheet { id: logSheet }
    PlaceholderSheet { id: placeholder }
    PremiumSheet { id: premium }

    // ------------------------------------------------------------ pieces

    // A top-bar action with a tooltip; children are drawn over the icon (badges).
    component BarAction: ToolButton {
        id: action
        property string symbol
        property color tint: "white"
        property string tip
        implicitWidth: 44
        implicitHeight: 44
        ToolTip.visible: hovered && tip.length > 0
        ToolTip.text: tip
        ToolTip.delay: 400
        contentItem: Item {
            Icon { anchors.centerIn: parent; name: action.symbol; size: 22; color: action.tint }
        }
        background: Rectangle { radius: 22; color: action.down ? Qt.rgba(1, 1, 1, 0.08) : "transparent" }
    }

    // The strip under the top bar: connection state, remaining time, latency, members, bitrate.
    component StatusBar: Rectangle {
        objectName: "_StatusBar"
        implicitHeight: statusRow.implicitHeight + 16
        color: Qt.rgba(0, 0, 0, 0.25)
        TapHandler {
            onTapped: root._openQualitySheet()
            onLongPressed: root._openDebugSheet()
        }
        RowLayout {
            id: statusRow
            anchors.fill: parent
            anchors.leftMargin: 16
            anchors.rightMargin: 16
            anchors.topMargin: 8
            anchors.bottomMargin: 8
            spacing: 6
            Icon { name: room.statusIcon; size: 14; color: room.statusColor }
            Text {
                objectName: "statusText"
                text: room.statusText
                color: room.statusColor
                font.family: QuavelTheme.fontFamily
                font.pixelSize: 11
                font.weight: Font.DemiBold
            }
            Item { Layout.fillWidth: true }
            Row {
                objectName: "remainingItem"
                visible: room.remainingText.length > 0
                spacing: 3
                Icon { name: "hourglass_top"; size: 13; color: room.remainingColor; anchors.verticalCenter: parent.verticalCenter }
                Text {
                    objectName: "remainingText"
                    text: room.remainingText
                    color: room.remainingColor
                    font.family: QuavelTheme.fontFamily
                    font.pixelSize: 11
                    anchors.verticalCenter: parent.verticalCenter
                }
            }
            Item { visible: room.remainingText.length > 0; Layout.preferredWidth: 6 }
            Row {
                objectName: "latencyItem"
                visible: room.latencyText.length > 0
                spacing: 3
                Icon { name: "network_ping"; size: 13; color: room.latencyColor; anchors.verticalCenter: parent.verticalCenter }
                Text {
                    objectName: "latencyText"
                    text: room.latencyText
                    color: room.latencyColor
                    font.family: QuavelTheme.fontFamily
                    font.pixelSize: 11
                    anchors.verticalCenter: parent.verticalCenter
                }
            }
            Item { visible: room.latencyText.length > 0; Layout.preferredWidth: 6 }
            Row {
                spacing: 3
                Icon { name: "groups"; size: 14; color: Qt.rgba(1, 1, 1, 0.38); anchors.verticalCenter: parent.verticalCenter }
                Text {
                    objectName: "memberCount"
                    text: room.memberCount
                    color: Qt.rgba(1, 1, 1, 0.38)
                    font.family: QuavelTheme.fontFamily
                    font.pixelSize: 11
                    anchors.verticalCenter: parent.verticalCenter
                }
            }
            Item { Layout.preferredWidth: 6 }
            Rectangle {
                implicitWidth: chip.implicitWidth + 12
                implicitHeight: chip.implicitHeight + 4
                radius: 7
                color: Qt.rgba(root.accent.r, root.accent.g, root.accent.b, 0.14)
                Row {
                    id: chip
                    anchors.centerIn: parent
                    spacing: 3
                    Icon { name: "graphic_eq"; size: 13; color: root.accent; anchors.verticalCenter: parent.verticalCenter }
                    Text {
                        objectName: "bitrateText"
                        text: room.bitrateKbps + " Kbps"
                        color: root.accent
                        font.family: QuavelTheme.fontFamily
                        font.pixelSize: 11
                        anchors.verticalCenter: parent.verticalCenter
                    }
                }
            }
        }
    }

    // A full-width notice under the status bar.
    component Banner: Item {
        id: banner
        property color tone
        property color fill: Qt.rgba(tone.r, tone.g, tone.b, fillAlpha)
        property real fillAlpha: 0.12
        property real borderAlpha: 0.5
        property string symbol
        property string text
        property real textSize: 12
        property string buttonText
        // Fades in while sliding down from 30 % of its height above.
        property bool entering: false
        signal buttonClicked()

        Layout.fillWidth: true
        Layout.leftMargin: 12
        Layout.rightMargin: 12
        Layout.topMargin: 10
        Layout.preferredHeight: bannerRow.implicitHeight + 20

        onVisibleChanged: if (visible && entering) enter.restart()

        Rectangle {
            id: bannerBody
            width: parent.width
            height: parent.height
            radius: 14
            color: banner.fill
            border.width: 1
            border.color: Qt.rgba(banner.tone.r, banner.tone.g, banner.tone.b, banner.borderAlpha)
            RowLayout {
                id: bannerRow
                anchors.fill: parent
                anchors.leftMargin: 12
                anchors.rightMargin: 8
                anchors.topMargin: 10
                anchors.bottomMargin: 10
                spacing: 10
                Icon { name: banner.symbol; size: 20; color: banner.tone; Layout.alignment: Qt.AlignVCenter }
                Text {
                    objectName: "bannerText"
                    Layout.fillWidth: true
                    text: banner.text
                    color: Qt.rgba(1, 1, 1, 0.7)
                    font.family: QuavelTheme.fontFamily
                    font.pixelSize: banner.textSize
                    wrapMode: Text.Wrap
                    lineHeight: 1.3
                }
                Button {
                    objectName: "bannerButton"
                    visible: banner.buttonText.length > 0
                    text: banner.buttonText
                    flat: true
                    padding: 6
                    leftPadding: 10
                    rightPadding: 10
                    contentItem: Text {
                        text: banner.buttonText
                        color: banner.tone
                        font.family: QuavelTheme.fontFamily
                        font.pixelSize: 12
                        font.weight: Font.Bold
                    }
                    background: Rectangle { radius: 10; color: parent.down ? Qt.rgba(1, 1, 1, 0.08) : "transparent" }
                    onClicked: banner.buttonClicked()
                }
            }
        }
        ParallelAnimation {
            id: enter
            NumberAnimation { target: bannerBody; property: "opacity"; from: 0; to: 1; duration: 250; easing.type: Easing.OutCubic }
            NumberAnimation { target: bannerBody; property: "y"; from: -banner.height * 0.3; to: 0; duration: 250; easing.type: Easing.OutCubic }
        }
    }

    // The members, centred, wrapping: the user first.
    component MemberGrid: Item {
        id: grid
        readonly property int cellWidth: 96
        readonly property int avatarArea: room.members.anyDecorated ? 88 : 66
        readonly property int cellHeight: avatarArea + 40
        readonly property int gap: 18
        readonly property int count: room.members.count
        readonly property int perRow: Math.max(1, Math.min(count, Math.floor((width - 32 + gap) / (cellWidth + gap))))
        readonly property int rows: Math.ceil(count / perRow)
        implicitHeight: rows * cellHeight + (rows - 1) * gap + 32

        Repeater {
            model: room.members
            delegate: ParticipantAvatar {
                readonly property int rowIndex: Math.floor(index / grid.perRow)
                readonly property int inRow: Math.min(grid.perRow, grid.count - rowIndex * grid.perRow)
                readonly property real rowWidth: inRow * grid.cellWidth + (inRow - 1) * grid.gap
                x: (grid.width - rowWidth) / 2 + (index % grid.perRow) * (grid.cellWidth + grid.gap)
                y: 16 + rowIndex * (grid.cellHeight + grid.gap)
                width: grid.cellWidth
                height: grid.cellHeight
                avatarArea: grid.avatarArea
            }
        }
    }

    // One member: the speaking ring, the avatar, its badge, the name and a hint.
    component ParticipantAvatar: Item {
        id: member
        objectName: "_ParticipantAvatar"
        required property int index
        required property string name
        required property bool isSelf
        required property bool mutedForMe
        required property var percent
        required property var chipColor
        required property string hint
        required property string avatarSource
        required property bool animatedAvatar
        required property string decoration
        required property color decorationColor
        required property real level
        required property string initial
        property int avatarArea: 66

        readonly property color ring: mutedForMe ? root.red : root.accent
        property real shownLevel: Math.max(0, Math.min(1, level))
        Behavior on shownLevel { NumberAnimation { duration: 120; easing.type: Easing.OutCubic } }

        Item {
            id: avatarBox
            width: parent.width
            height: member.avatarArea

            // The glow: the ring colour at 55 %, spreading and softening with the level.
            Shape {
                id: glow
                objectName: "speakingGlow"
                readonly property real spread: 1 + 5 * member.shownLevel
                readonly property real blur: 8 + 26 * member.shownLevel
                readonly property real outer: 31 + spread + blur / 2
                anchors.centerIn: parent
                width: outer * 2
                height: outer * 2
                scale: 1 + 0.12 * member.shownLevel
                ShapePath {
                    strokeWidth: 0
                    strokeColor: "transparent"
                    fillGradient: RadialGradient {
                        centerX: glow.outer; centerY: glow.outer
                        centerRadius: glow.outer
                        focalX: glow.outer; focalY: glow.outer
                        GradientStop { position: 0; color: Qt.rgba(member.ring.r, member.ring.g, member.ring.b, 0.55) }
                        GradientStop { position: Math.max(0, (31 + glow.spread - glow.blur / 2) / glow.outer); color: Qt.rgba(member.ring.r, member.ring.g, member.ring.b, 0.55) }
                        GradientStop { position: 1; color: Qt.rgba(member.ring.r, member.ring.g, member.ring.b, 0) }
                    }
                    PathAngleArc {
                        centerX: glow.outer; centerY: glow.outer
                        radiusX: glow.outer; radiusY: glow.outer
                        startAngle: 0; sweepAngle: 360
                    }
                }
            }

            DecoratedAvatar {
                anchors.centerIn: parent
                decoration: member.decoration
                color: member.decorationColor
                radius: 31
                // Until the style settings exist, avatars always animate.
                animate: true

                Item {
                    width: 62
                    height: 62
                    Rectangle {
                        id: circle
                        objectName: "avatarCircle"
                        anchors.fill: parent
                        radius: 31
                        color: Qt.rgba(0, 0, 0, 0.26)
                        border.width: 2
                        border.color: member.ring
                        scale: 1 + 0.12 * member.shownLevel

                        // Animated avatars arrive with their own widget; until then the
                        // still image stands in for them.
                        Image {
                            anchors.fill: parent
                            anchors.margins: 2
                            visible: status === Image.Ready
                            source: member.avatarSource
                            sourceSize: Qt.size(116, 116)
                            smooth: true
                            mipmap: true
                        }
                        Text {
                            visible: member.avatarSource.length === 0
                            anchors.centerIn: parent
                            text: member.initial
                            color: member.ring
                            font.family: QuavelTheme.fontFamily
                            font.pixelSize: 22
                            font.weight: Font.Bold
                        }
                    }
                    // Muted for the user, or a volume other than 100 %.
                    Rectangle {
                        objectName: "muteBadge"
                        visible: member.mutedForMe
                        width: 20
                        height: 20
                        radius: 10
                        color: root.red
                        border.color: root.ink
                        border.width: 2
                        x: parent.width - width + 2
                        y: parent.height - height + 2
                        Icon { anchors.centerIn: parent; name: "volume_off"; size: 12; color: "white" }
                    }
                    Rectangle {
                        objectName: "percentChip"
                        visible: !member.mutedForMe && member.chipColor !== undefined
                        width: chipText.implicitWidth + 8
                        height: 15
                        radius: 7.5
                        color: member.chipColor !== undefined ? member.chipColor : "transparent"
                        border.color: root.ink
                        border.width: 1
                        x: parent.width - width + 8
                        y: parent.height - height + 2
                        Text {
                            id: chipText
                            anchors.centerIn: parent
                            text: member.percent + "%"
                            color: "black"
                            font.family: QuavelTheme.fontFamily
                            font.pixelSize: 9
                            font.weight: Font.ExtraBold
                        }
                    }
                }
            }
        }
        Text {
            objectName: "memberName"
            anchors.top: avatarBox.bottom
            anchors.topMargin: 4
            width: parent.width
            text: member.name
            color: "white"
            font.family: QuavelTheme.fontFamily
            font.pixelSize: 12
            horizontalAlignment: Text.AlignHCenter
            elide: Text.ElideRight
        }
        Text {
            objectName: "memberHint"
            visible: !member.isSelf
            anchors.top: avatarBox.bottom
            anchors.topMargin: 21
            width: parent.width
            text: member.hint
            color: Qt.rgba(1, 1, 1, 0.38)
            font.family: QuavelTheme.fontFamily
            font.pixelSize: 9
            horizontalAlignment: Text.AlignHCenter
            elide: Text.ElideRight
        }
        TapHandler {
            enabled: !member.isSelf
            onTapped: room.togglePeerMute(member.name)
            onLongPressed: root._openPeopleSheet(member.name)
        }
    }

    // A 48 px round control whose colour follows its state.
    component StateDisc: Rectangle {
        id: disc
        property color discColor
        property string symbol
        property int duration: 200
        signal tapped()
        Layout.preferredWidth: 48
        Layout.preferredHeight: 48
        radius: 24
        color: discColor
        Behavior on color { ColorAnimation { duration: disc.duration } }
        Icon { anchors.centerIn: parent; name: disc.symbol; size: 22; color: "black" }
        Rectangle { anchors.fill: parent; radius: 24; color: "white"; opacity: tap.pressed ? 0.15 : 0 }
        TapHandler { id: tap; onTapped: disc.tapped() }
    }

    // One chat row: the bubble on its side, swiped to answer, pressed for its actions.
    component MessageRow: SwipeToReply {
        id: row
        required property int index
        required property var messageId
        required property string author
        required property string content
        required property bool own
        required property bool rtl
        required property color fill
        required property color textColor
        required property color authorColor
        required property string pattern
        required property color patternColor
        required property bool hasQuote
        required property string quoteAuthor
        required property string quoteText
        required property bool quoteRtl
        required property bool canDelete

        objectName: "messageRow"
        width: ListView.view ? ListView.view.width : 0
        onReply: root._replyTo(room.messages.get(row.index))

        // Built into view: fades in while sliding up from 15 % of its height.
        opacity: 0
        Component.onCompleted: appear.start()
        readonly property Animation appear: ParallelAnimation {
            NumberAnimation { target: row; property: "opacity"; from: 0; to: 1; duration: 250; easing.type: Easing.OutCubic }
            NumberAnimation { target: slide; property: "y"; from: row.height * 0.15; to: 0; duration: 250; easing.type: Easing.OutCubic }
        }
        transform: Translate { id: slide }

        Item {
            id: line
            width: row.width
            height: bubble.height + 8
            readonly property real maxContent: root.Window.window ? root.Window.window.width * 0.72 - 28 : 400

            PatternedBubble {
                id: bubble
                objectName: "bubble"
                y: 4
                x: row.own ? parent.width - 14 - width : 14
                width: body.width + 28
                height: body.height + 20
                bubbleColor: row.fill
                pattern: row.pattern
                patternColor: row.patternColor
                radius: 16

                Column {
                    id: body
                    spacing: 2
                    readonly property real limit: line.maxContent
                    width: Math.min(limit, Math.max(authorLine.visible ? authorLine.implicitWidth : 0,
                                                    quote.visible ? quote.naturalWidth : 0,
                                                    messageText.implicitWidth, 24))
                    Text {
                        id: authorLine
                        objectName: "bubbleAuthor"
                        visible: !row.own
                        width: parent.width
                        text: row.author
                        color: row.authorColor
                        font.family: QuavelTheme.fontFamily
                        font.pixelSize: 11
                        font.weight: Font.Bold
                        elide: Text.ElideRight
                        horizontalAlignment: row.rtl ? Text.AlignRight : Text.AlignLeft
                    }
                    QuotedMessage {
                        id: quote
                        visible: row.hasQuote
                        width: parent.width
                        author: row.quoteAuthor
                        text: row.quoteText
                        own: row.own
                        rtl: row.quoteRtl
                    }
                    Text {
                        id: messageText
                        objectName: "bubbleText"
                        width: parent.width
                        // The mark fixes the paragraph direction to the message's own.
                        text: (row.rtl ? "\u200F" : "\u200E") + row.content
                        color: row.textColor
                        font.family: QuavelTheme.fontFamily
                        font.pixelSize: 14
                        wrapMode: Text.Wrap
                        horizontalAlignment: row.rtl ? Text.AlignRight : Text.AlignLeft
                    }
                }

                TapHandler {
                    acceptedButtons: Qt.LeftButton | Qt.RightButton
                    onTapped: (point, button) => { if (button === Qt.RightButton) root._openMessageActions(row.index, bubble) }
                    onLongPressed: root._openMessageActions(row.index, bubble)
                }
            }
        }
    }

    // The answered message inside a bubble.
    component QuotedMessage: Rectangle {
        id: quoteBox
        objectName: "_QuotedMessage"
        property string author
        property string text
        property bool own
        property bool rtl
        readonly property color barColor: own ? Qt.rgba(0x0A / 255, 0x0A / 255, 0x0B / 255, 0.55) : root.accent
        readonly property real naturalWidth: Math.max(quoteAuthor.implicitWidth, quoteText.implicitWidth) + 18 + 2.5

        height: quoteColumn.implicitHeight + 12 + 8
        color: "transparent"
        Rectangle {
            y: 3
            width: parent.width
            height: parent.height - 8
            radius: 9
            clip: true
            color: quoteBox.own ? Qt.rgba(0x0A / 255, 0x0A / 255, 0x0B / 255, 0.13) : Qt.rgba(1, 1, 1, 0.06)
            Rectangle {
                anchors.right: parent.right
                width: 2.5
                height: parent.height
                color: quoteBox.barColor
            }
            Column {
                id: quoteColumn
                x: 9
                y: 6
                width: parent.width - 18 - 2.5
                Text {
                    id: quoteAuthor
                    width: parent.width
                    text: quoteBox.author
                    color: quoteBox.barColor
                    font.family: QuavelTheme.fontFamily
                    font.pixelSize: 10
                    font.weight: Font.Bold
                    elide: Text.ElideRight
                    horizontalAlignment: quoteBox.rtl ? Text.AlignRight : Text.AlignLeft
                }
                Text {
                    id: quoteText
                    objectName: "quoteText"
                    width: parent.width
                    text: (quoteBox.rtl ? "\u200F" : "\u200E") + quoteBox.text
                    color: quoteBox.own ? Qt.rgba(0x0A / 255, 0x0A / 255, 0x0B / 255, 0.75) : Qt.rgba(1, 1, 1, 0.54)
                    font.family: QuavelTheme.fontFamily
                    font.pixelSize: 11
                    lineHeight: 1.4
                    wrapMode: Text.Wrap
                    maximumLineCount: 2
                    elide: Text.ElideRight
                    horizontalAlignment: quoteBox.rtl ? Text.AlignRight : Text.AlignLeft
                }
            }
        }
    }
}
