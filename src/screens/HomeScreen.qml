import QtQuick
import QtQuick.Controls.Basic
import QtQuick.Layouts
import Quavel

// The lobby: the groups the service offers, kept fresh, searchable; create, join by
// invite code, delete, and enter a group's room.
AppBackground {
    id: root
    objectName: "homeScreen"
    property string username
    property bool isAdmin: false

    readonly property color accent: QuavelTheme.shownAccent
    readonly property color online: "#4ADE80"
    // Cards fade in one after another only right after a load, not on silent refreshes.
    property double animateUntil: 0

    HomeModel {
        id: home
        objectName: "homeModel"
        username: root.username
        isAdmin: root.isAdmin
        onLoadingChanged: if (!loading) root.animateUntil = Date.now() + 1500
        onLoadFailed: (text) => Nav.showError(text)
        onCreateFailed: (text) => Nav.showError(text)
        onCreated: (isPublic, inviteToken) => {
            createDialog.close()
            if (inviteToken.length > 0)
                root.showInvite(inviteToken)
        }
        onJoinFailed: (text) => Nav.showError(text)
        onJoined: (id, name) => {
            joinDialog.close()
            root.openRoom(id, name)
        }
        onDeleteFailed: (text) => Nav.showError(text)
    }
    Component.onCompleted: home.load()

    Component { id: roomScreen; GroupRoomScreen {} }
    Component { id: settingsScreen; SettingsScreen {} }
    Component { id: adminScreen; AdminScreen {} }

    function openRoom(id, name) {
        Nav.push(roomScreen, { groupId: id, groupName: name, username: root.username })
    }
    function showInvite(token) {
        inviteDialog.token = token
        inviteDialog.open()
    }

    ColumnLayout {
        anchors.fill: parent
        anchors.margins: 16
        anchors.bottomMargin: 0
        spacing: 12

        RowLayout {
            Layout.fillWidth: true
            spacing: 2
            Text {
                text: "QUAVEL"
                color: root.accent
                font.family: QuavelTheme.fontFamily
                font.pixelSize: 22
                font.weight: Font.ExtraBold
                font.letterSpacing: 3
            }
            Item { Layout.fillWidth: true }
            HeaderButton { objectName: "refreshButton"; symbol: "refresh"; tip: "Refresh groups"; onClicked: home.load() }
            HeaderButton {
                objectName: "adminButton"
                visible: root.isAdmin
                symbol: "admin_panel_settings"
                tip: "Admin"
                onClicked: Nav.push(adminScreen)
            }
            HeaderButton { objectName: "settingsButton"; symbol: "settings"; tip: "Settings"; onClicked: Nav.push(settingsScreen) }
        }

        // The update card and the quota card stack here.

        QuavelTextField {
            id: search
            objectName: "searchField"
            Layout.fillWidth: true
            visible: home.searchVisible
            placeholderText: "جستجوی گروه"
            icon: "search"
            trailingIcon: text.length > 0 ? "close" : ""
            onTextChanged: home.searchText = text
            onTrailingClicked: { text = ""; home.searchText = "" }
        }

        Item {
            Layout.fillWidth: true
            Layout.fillHeight: true

            BusyIndicator {
                anchors.centerIn: parent
                running: home.loading
                visible: running
                palette.dark: root.accent
            }

            // A first load that failed: say so and offer another try, never spin forever.
            ColumnLayout {
                objectName: "loadError"
                anchors.centerIn: parent
                width: Math.min(parent.width - 32, 420)
                visible: !home.loading && home.loadError.length > 0
                spacing: 10
                Icon { Layout.alignment: Qt.AlignHCenter; name: "cloud_off"; size: 40; color: root.accent }
                Text {
                    Layout.fillWidth: true
                    text: "فهرست گروهها بارگذاری نشد"
                    color: "white"
                    font.family: QuavelTheme.fontFamily
                    font.pixelSize: 15
                    font.weight: Font.Bold
                    horizontalAlignment: Text.AlignHCenter
                }
                Text {
                    Layout.fillWidth: true
                    text: home.loadError
                    color: Qt.rgba(1, 1, 1, 0.55)
                    font.family: QuavelTheme.fontFamily
                    font.pixelSize: 12
                    horizontalAlignment: Text.AlignHCenter
                    wrapMode: Text.WrapAnywhere
                }
                QuavelButton {
                    Layout.alignment: Qt.AlignHCenter
                    text: "تلاش دوباره"
                    onClicked: home.load()
                }
            }

            ListView {
                id: list
                objectName: "groupList"
                anchors.fill: parent
                visible: !home.loading && home.loadError.length === 0
                model: home.filteredGroups
                spacing: 10
                clip: true
                bottomMargin: 150
                boundsBehavior: Flickable.DragOverBounds
                // Pull down past the top and let go to reload.
                readonly property real pull: Math.max(0, -contentY - originY)
                onDragEnded: if (pull > 70) home.load()

                Icon {
                    parent: list
                    anchors.horizontalCenter: parent.horizontalCenter
                    y: Math.min(list.pull, 70) / 2 - height / 2
                    visible: list.pull > 4
                    name: "refresh"
                    size: 24
                    color: root.accent
                    opacity: Math.min(1, list.pull / 70)
                    rotation: list.pull * 4
                }

                delegate: GroupCard {
                    width: list.width
                    group: modelData
                    position: index
                }

                Text {
                    objectName: "emptyText"
                    anchors.centerIn: parent
                    width: parent.width - 32
                    visible: list.count === 0
                    text: home.emptyText
                    color: Qt.rgba(1, 1, 1, 0.55)
                    font.family: QuavelTheme.fontFamily
                    font.pixelSize: 14
                    horizontalAlignment: Text.AlignHCenter
                    wrapMode: Text.Wrap
                }
            }
        }
    }

    Column {
        anchors.right: parent.right
        anchors.bottom: parent.bottom
        anchors.margins: 20
        spacing: 12
        FloatingButton {
            objectName: "joinButton"
            anchors.right: parent.right
            symbol: "vpn_key"
            text: "Join with token"
            onClicked: { joinField.text = ""; joinDialog.open() }
        }
        FloatingButton {
            objectName: "newGroupButton"
            anchors.right: parent.right
            symbol: "add"
            text: "New group"
            primary: true
            onClicked: { nameField.text = ""; publicSwitch.checked = true; createDialog.open() }
        }
    }

    component HeaderButton: ToolButton {
        id: headerButton
        property string symbol
        property string tip
        ToolTip.visible: hovered
        ToolTip.text: tip
        contentItem: Icon { name: headerButton.symbol; size: 22; color: root.accent }
        background: Item {}
    }

    component FloatingButton: Button {
        id: fab
        property string symbol
        property bool primary: false
        leftPadding: 18
        rightPadding: 20
        topPadding: 14
        bottomPadding: 14
        background: Rectangle {
            radius: 16
            color: fab.primary ? root.accent : QuavelTheme.surface
            border.color: Qt.rgba(1, 1, 1, fab.primary ? 0 : 0.08)
            opacity: fab.down ? 0.85 : 1
        }
        contentItem: Row {
            spacing: 8
            Icon { name: fab.symbol; size: 20; color: fab.primary ? QuavelTheme.page : root.accent; anchors.verticalCenter: parent.verticalCenter }
            Text {
                text: fab.text
                color: fab.primary ? QuavelTheme.page : "white"
                font.family: QuavelTheme.fontFamily
                font.pixelSize: 14
                font.weight: Font.DemiBold
                anchors.verticalCenter: parent.verticalCenter
            }
        }
    }

    component GroupCard: ItemDelegate {
        id: card
        property var group
        property int position: 0
        readonly property int online: group.online_count || 0
        property real reveal: 0

        objectName: "groupCard"
        height: 72
        opacity: reveal
        transform: Translate { y: (1 - card.reveal) * card.height / 10 }
        Component.onCompleted: {
            if (Date.now() < root.animateUntil)
                revealAnimation.start()
            else
                reveal = 1
        }
        SequentialAnimation {
            id: revealAnimation
            PauseAnimation { duration: card.position * 60 }
            NumberAnimation { target: card; property: "reveal"; from: 0; to: 1; duration: 320; easing.type: Easing.OutCubic }
        }

        onClicked: root.openRoom(group.id, group.name)

        background: Rectangle {
            radius: 16
            color: card.hovered ? Qt.lighter(QuavelTheme.surface, 1.25) : QuavelTheme.surface
            border.color: Qt.rgba(1, 1, 1, 0.05)
        }
        contentItem: RowLayout {
            spacing: 12
            Item {
                implicitWidth: 44
                implicitHeight: 44
                Rectangle {
                    anchors.fill: parent
                    radius: 22
                    color: Qt.rgba(root.accent.r, root.accent.g, root.accent.b, 0.12)
                    Icon { anchors.centerIn: parent; name: "groups"; size: 22; color: root.accent }
                }
                Rectangle {
                    visible: card.online > 0
                    x: parent.width - width + 4
                    y: -4
                    height: 18
                    width: Math.max(18, badge.implicitWidth + 8)
                    radius: 9
                    color: root.online
                    Text {
                        id: badge
                        objectName: "onlineBadge"
                        anchors.centerIn: parent
                        text: card.online
                        color: QuavelTheme.page
                        font.family: QuavelTheme.fontFamily
                        font.pixelSize: 10
                        font.weight: Font.Bold
                    }
                }
            }
            ColumnLayout {
                Layout.fillWidth: true
                spacing: 3
                RowLayout {
                    Layout.fillWidth: true
                    spacing: 6
                    Text {
                        Layout.preferredWidth: Math.min(implicitWidth, card.availableWidth - 220)
                        text: card.group.name || ""
                        color: "white"
                        font.family: QuavelTheme.fontFamily
                        font.pixelSize: 15
                        font.weight: Font.DemiBold
                        elide: Text.ElideRight
                        maximumLineCount: 1
                    }
                    Rectangle {
                        objectName: "privateLabel"
                        visible: !home.isPublic(card.group)
                        implicitWidth: privateRow.implicitWidth + 10
                        implicitHeight: 18
                        radius: 6
                        color: Qt.rgba(1, 0.75, 0.2, 0.16)
                        Row {
                            id: privateRow
                            anchors.centerIn: parent
                            spacing: 3
                            Icon { name: "lock"; size: 11; color: "#FFC043"; anchors.verticalCenter: parent.verticalCenter }
                            Text {
                                text: "خصوصی"
                                color: "#FFC043"
                                font.family: QuavelTheme.fontFamily
                                font.pixelSize: 10
                                anchors.verticalCenter: parent.verticalCenter
                            }
                        }
                    }
                    Rectangle {
                        visible: card.online > 0
                        implicitWidth: 7
                        implicitHeight: 7
                        radius: 3.5
                        color: root.online
                    }
                    Item { Layout.fillWidth: true }
                }
                Text {
                    objectName: "subtitle"
                    Layout.fillWidth: true
                    text: home.subtitleFor(card.group)
                    color: card.online > 0 ? root.online : Qt.rgba(1, 1, 1, 0.5)
                    font.family: QuavelTheme.fontFamily
                    font.pixelSize: 12
                    elide: Text.ElideRight
                    maximumLineCount: 1
                    horizontalAlignment: Text.AlignLeft
                }
            }
            ToolButton {
                objectName: "inviteButton"
                visible: (card.group.invite_token || "").length > 0
                ToolTip.visible: hovered
                ToolTip.text: "کد دعوت"
                contentItem: Icon { name: "key"; size: 20; color: root.accent }
                background: Item {}
                onClicked: root.showInvite(card.group.invite_token)
            }
            ToolButton {
                objectName: "deleteButton"
                visible: home.canDelete(card.group)
                ToolTip.visible: hovered
                ToolTip.text: "حذف گروه"
                contentItem: Icon { name: "delete_outline"; size: 20; color: QuavelTheme.error }
                background: Item {}
                onClicked: { deleteDialog.group = card.group; deleteDialog.open() }
            }
            Icon { name: "arrow_forward_ios"; size: 16; color: Qt.rgba(1, 1, 1, 0.4) }
        }
    }

    ModalDialog {
        id: createDialog
        objectName: "createDialog"
        title: "New Voice Group"
        ColumnLayout {
            width: parent.width
            spacing: 12
            QuavelTextField { id: nameField; objectName: "groupNameField"; Layout.fillWidth: true; label: "Group name" }
            RowLayout {
                Layout.fillWidth: true
                Text { Layout.fillWidth: true; text: "Public"; color: "white"; font.family: QuavelTheme.fontFamily; font.pixelSize: 15 }
                Switch { id: publicSwitch; objectName: "publicSwitch"; checked: true }
            }
            RowLayout {
                Layout.fillWidth: true
                Item { Layout.fillWidth: true }
                DialogTextButton { text: "Cancel"; onClicked: createDialog.close() }
                QuavelButton {
                    objectName: "createButton"
                    text: "Create"
                    onClicked: home.createGroup(nameField.text, publicSwitch.checked)
                }
            }
        }
    }

    ModalDialog {
        id: inviteDialog
        objectName: "inviteDialog"
        property string token
        title: "Invite token"
        ColumnLayout {
            width: parent.width
            spacing: 16
            TextEdit {
                objectName: "inviteToken"
                Layout.fillWidth: true
                text: inviteDialog.token
                readOnly: true
                selectByMouse: true
                color: "white"
                selectionColor: root.accent
                font.family: QuavelTheme.fontFamily
                font.pixelSize: 22
                font.weight: Font.Bold
                wrapMode: TextEdit.WrapAnywhere
            }
            RowLayout {
                Layout.fillWidth: true
                Item { Layout.fillWidth: true }
                QuavelButton { text: "OK"; onClicked: inviteDialog.close() }
            }
        }
    }

    ModalDialog {
        id: joinDialog
        objectName: "joinDialog"
        title: "Join private group"
        ColumnLayout {
            width: parent.width
            spacing: 12
            QuavelTextField { id: joinField; objectName: "tokenField"; Layout.fillWidth: true; label: "Invite token" }
            RowLayout {
                Layout.fillWidth: true
                Item { Layout.fillWidth: true }
                DialogTextButton { text: "Cancel"; onClicked: joinDialog.close() }
                QuavelButton { objectName: "joinConfirm"; text: "Join"; onClicked: home.joinByToken(joinField.text) }
            }
        }
    }

    ModalDialog {
        id: deleteDialog
        objectName: "deleteDialog"
        property var group: ({})
        title: "حذف «" + (group.name || "") + "»"
        ColumnLayout {
            width: parent.width
            spacing: 16
            Text {
                Layout.fillWidth: true
                text: "کل گروه، تاریخچهی چت، و لیست مسدودشدههاش پاک میشه. این کار قابل برگشت نیست."
                color: Qt.rgba(1, 1, 1, 0.75)
                font.family: QuavelTheme.fontFamily
                font.pixelSize: 14
                wrapMode: Text.Wrap
            }
            RowLayout {
                Layout.fillWidth: true
                Item { Layout.fillWidth: true }
                DialogTextButton { text: "انصراف"; onClicked: deleteDialog.close() }
                QuavelButton {
                    objectName: "deleteConfirm"
                    text: "حذف"
                    fill: QuavelTheme.error
                    onClicked: {
                        deleteDialog.close()
                        home.deleteGroup(deleteDialog.group.id)
                    }
                }
            }
        }
    }

    component DialogTextButton: Button {
        flat: true
        background: Item {}
        contentItem: Text {
            text: parent.text
            color: root.accent
            font.family: QuavelTheme.fontFamily
            font.pixelSize: 14
            font.weight: Font.DemiBold
        }
    }
}
