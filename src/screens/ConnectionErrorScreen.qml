import QtQuick
import QtQuick.Controls.Basic
import QtQuick.Layouts
import Quavel

// Full-page view shown when the service cannot be reached at start-up: the two usual
// causes, a retry, and the technical error text one tap away.
Rectangle {
    id: root
    objectName: "connectionErrorScreen"

    // The retry action; may return a task (anything with `then`) to wait for.
    property var retryAction: null
    // The technical description of the failure; empty for none.
    property string errorText: ""

    property bool busy: false
    property bool detailsShown: false
    property real pulse: 0

    readonly property color accent: QuavelTheme.shownAccent
    readonly property color dimText: Qt.rgba(1, 1, 1, 0.6)

    color: QuavelTheme.page

    function _retry() {
        if (busy)
            return
        busy = true
        let pending = null
        try {
            pending = retryAction ? retryAction() : null
        } catch (e) {
            busy = false
            throw e
        }
        if (pending && typeof pending.then === "function")
            pending.then(function () { root.busy = false })
        else
            busy = false
    }

    SequentialAnimation on pulse {
        loops: Animation.Infinite
        running: true
        NumberAnimation { from: 0; to: 1; duration: 2000; easing.type: Easing.InOutSine }
        NumberAnimation { from: 1; to: 0; duration: 2000; easing.type: Easing.InOutSine }
    }

    component Reason: Rectangle {
        id: reason
        property string symbol
        property string title
        property string text
        Layout.fillWidth: true
        implicitHeight: row.implicitHeight + 30
        radius: 16
        color: Qt.rgba(QuavelTheme.surface.r, QuavelTheme.surface.g, QuavelTheme.surface.b, 0.7)
        border.color: Qt.rgba(1, 1, 1, 0.06)
        RowLayout {
            id: row
            anchors.fill: parent
            anchors.margins: 15
            spacing: 12
            Rectangle {
                Layout.alignment: Qt.AlignTop
                implicitWidth: 32
                implicitHeight: 32
                radius: 10
                color: Qt.rgba(root.accent.r, root.accent.g, root.accent.b, 0.12)
                Icon { anchors.centerIn: parent; name: reason.symbol; size: 17; color: root.accent }
            }
            ColumnLayout {
                Layout.fillWidth: true
                spacing: 4
                Text {
                    Layout.fillWidth: true
                    text: reason.title
                    color: "white"
                    font.family: QuavelTheme.fontFamily
                    font.pixelSize: 13
                    font.weight: Font.Bold
                    wrapMode: Text.Wrap
                }
                Text {
                    Layout.fillWidth: true
                    text: reason.text
                    color: root.dimText
                    font.family: QuavelTheme.fontFamily
                    font.pointSize: 11.5 * 0.75  // 11.5 logical pixels
                    // Line boxes are a multiple of the font size, not of the font's own line height.
                    lineHeightMode: Text.FixedHeight
                    lineHeight: 11.5 * 1.8
                    wrapMode: Text.Wrap
                }
            }
        }
    }

    Flickable {
        id: scroller
        anchors.fill: parent
        contentWidth: width
        contentHeight: Math.max(height, column.implicitHeight + 48)
        boundsBehavior: Flickable.StopAtBounds
        ScrollBar.vertical: ScrollBar {}

        ColumnLayout {
            id: column
            x: 32
            width: scroller.width - 64
            y: Math.max(24, (scroller.height - implicitHeight) / 2)
            spacing: 0

            Rectangle {
                Layout.alignment: Qt.AlignHCenter
                implicitWidth: 96
                implicitHeight: 96
                radius: 48
                color: Qt.rgba(root.accent.r, root.accent.g, root.accent.b, 0.10)
                border.width: 1.5
                border.color: Qt.rgba(root.accent.r, root.accent.g, root.accent.b, 0.30)
                opacity: 0.35 + 0.55 * root.pulse
                Icon { anchors.centerIn: parent; name: "cloud_off"; size: 42; color: root.accent }
            }
            Item { implicitHeight: 24 }
            Text {
                Layout.fillWidth: true
                text: "اتصال برقرار نشد"
                color: "white"
                font.family: QuavelTheme.fontFamily
                font.pixelSize: 21
                font.weight: Font.ExtraBold
                horizontalAlignment: Text.AlignHCenter
                wrapMode: Text.Wrap
            }
            Item { implicitHeight: 10 }
            Text {
                Layout.fillWidth: true
                text: "نتونستیم به سرور وصل شیم. معمولاً یکی از این دو دلیله:"
                color: root.dimText
                font.family: QuavelTheme.fontFamily
                font.pixelSize: 13
                lineHeightMode: Text.FixedHeight
                lineHeight: 13 * 1.9
                horizontalAlignment: Text.AlignHCenter
                wrapMode: Text.Wrap
            }
            Item { implicitHeight: 22 }
            Reason {
                symbol: "wifi"
                title: "اینترنت شما"
                text: "اتصال وایفای یا دیتای موبایلت رو بررسی کن. اگه فیلترشکن روشنه، خاموشش کن — این برنامه با اینترنت داخلی بهتر کار میکنه."
            }
            Item { implicitHeight: 10 }
            Reason {
                symbol: "dns"
                title: "سرور ما"
                text: "ممکنه سرور موقتاً در دسترس نباشه. چند دقیقه دیگه دوباره امتحان کن."
            }
            Item { implicitHeight: 24 }
            Button {
                id: retryButton
                objectName: "retryButton"
                Layout.fillWidth: true
                implicitHeight: 48
                enabled: !root.busy
                onClicked: root._retry()
                background: Rectangle {
                    radius: 14
                    color: root.accent
                    opacity: retryButton.enabled ? (retryButton.down ? 0.85 : 1) : 0.6
                }
                contentItem: Item {
                    Row {
                        anchors.centerIn: parent
                        spacing: 8
                        Icon {
                            visible: !root.busy
                            name: "refresh"
                            size: 20
                            color: QuavelTheme.page
                            anchors.verticalCenter: parent.verticalCenter
                        }
                        BusyIndicator {
                            visible: root.busy
                            running: root.busy
                            width: 16
                            height: 16
                            padding: 0
                            palette.dark: QuavelTheme.page
                            anchors.verticalCenter: parent.verticalCenter
                        }
                        Text {
                            objectName: "retryLabel"
                            text: root.busy ? "در حال تلاش…" : "تلاش دوباره"
                            color: QuavelTheme.page
                            font.family: QuavelTheme.fontFamily
                            font.pixelSize: 15
                            font.weight: Font.DemiBold
                            anchors.verticalCenter: parent.verticalCenter
                        }
                    }
                }
            }
            Item { implicitHeight: 12 }
            Button {
                id: detailsButton
                objectName: "detailsButton"
                visible: root.errorText.length > 0
                Layout.alignment: Qt.AlignHCenter
                flat: true
                onClicked: root.detailsShown = !root.detailsShown
                background: Item {}
                contentItem: Text {
                    text: root.detailsShown ? "بستن جزئیات فنی" : "جزئیات فنی"
                    color: root.accent
                    font.family: QuavelTheme.fontFamily
                    font.pixelSize: 12
                }
            }
            Rectangle {
                objectName: "detailsBox"
                visible: root.errorText.length > 0 && root.detailsShown
                Layout.fillWidth: true
                Layout.topMargin: 8
                implicitHeight: details.implicitHeight + 24
                radius: 12
                color: Qt.rgba(0, 0, 0, 0.3)
                TextEdit {
                    id: details
                    x: 12
                    y: 12
                    width: parent.width - 24
                    text: root.errorText
                    readOnly: true
                    selectByMouse: true
                    wrapMode: TextEdit.WrapAnywhere
                    color: root.dimText
                    selectionColor: root.accent
                    selectedTextColor: QuavelTheme.page
                    font.family: "monospace"
                    font.pointSize: 10.5 * 0.75  // 10.5 logical pixels
                    // TextEdit has no line height; the spacing of the design comes from the block format.
                    textFormat: TextEdit.PlainText
                }
            }
        }
    }
}
