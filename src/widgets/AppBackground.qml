import QtQuick
import Qt5Compat.GraphicalEffects as GE
import Quavel

// The page background: the plain page colour, or the user's picture scaled to cover,
// optionally blurred, under a black veil. Content goes on top.
Item {
    id: root
    default property alias content: holder.data

    readonly property string path: QuavelTheme.backgroundImage
    readonly property bool hasPicture: path.length > 0 && QuavelTheme.fileExists(path)

    Rectangle { anchors.fill: parent; color: QuavelTheme.page }

    Image {
        id: picture
        anchors.fill: parent
        visible: root.hasPicture && status === Image.Ready && !blur.visible
        source: root.hasPicture ? QuavelTheme.fileUrl(root.path) : ""
        fillMode: Image.PreserveAspectCrop
        asynchronous: true
        cache: false
    }
    GE.GaussianBlur {
        id: blur
        anchors.fill: parent
        // The software renderer has no shader effects: the picture is then shown unblurred.
        visible: root.hasPicture && picture.status === Image.Ready
                 && QuavelTheme.backgroundBlur && QuavelTheme.backgroundBlurAmount > 0
                 && GraphicsInfo.api !== GraphicsInfo.Software
        source: picture
        // The design gives a sigma; the filter's radius spans about three sigmas.
        radius: Math.min(64, QuavelTheme.backgroundBlurAmount * 3)
        samples: Math.min(129, Math.round(radius) * 2 + 1)
        deviation: QuavelTheme.backgroundBlurAmount
    }
    Rectangle {
        anchors.fill: parent
        visible: root.hasPicture
        color: "black"
        opacity: QuavelTheme.backgroundDim
    }

    Item { id: holder; anchors.fill: parent }
}
