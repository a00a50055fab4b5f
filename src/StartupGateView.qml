import QtQuick
import QtQuick.Controls.Basic
import Quavel

// Shows a progress indicator while the start-up gate runs, then the connection-error
// view, the home screen or the login screen.
Item {
    id: root

    StartupGate { id: gate }

    Rectangle { anchors.fill: parent; color: QuavelTheme.page }

    BusyIndicator {
        anchors.centerIn: parent
        running: gate.state === StartupGate.Loading
        visible: running
    }

    Loader {
        id: content
        objectName: "gateContent"
        anchors.fill: parent
        active: gate.state !== StartupGate.Loading
        sourceComponent: gate.state === StartupGate.Error ? errorView
                       : gate.state === StartupGate.Home ? homeView : loginView
    }

    Component {
        id: errorView
        ConnectionErrorScreen {
            errorText: gate.errorText
            retryAction: function () { return gate.retry() }
        }
    }
    Component {
        id: homeView
        HomeScreen { username: gate.username; isAdmin: gate.isAdmin }
    }
    Component {
        id: loginView
        LoginScreen {}
    }
}
