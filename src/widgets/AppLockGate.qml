import QtQuick
import Quavel

// The first route. It shows the lock view while the application is locked and the
// start-up gate otherwise; until the app lock exists the gate is always shown.
Item {
    id: root
    StartupGateView { anchors.fill: parent }
}
