import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import Tolvane

// The root of the interface: owns the one controller of the run and shows the screen that its
// state calls for.
ApplicationWindow {
    id: app

    readonly property AppController controller: AppController {}

    // The one place where the visible screen is chosen; the choice is made again on every
    // change of the controller, and a screen stays (with its state) while it is still the choice.
    function screenFor(initialized, signedIn, call) {
        if (!initialized)
            return loadingScreen;
        if (!signedIn)
            return loginScreen;
        if (call === undefined)
            return homeScreen;
        return callScreen;
    }

    width: 900
    height: 640
    minimumWidth: 320
    minimumHeight: 400
    visible: true
    title: "Tolvane"
    locale: Qt.locale("en_US")
    color: Theme.page

    Material.theme: Material.Dark
    Material.accent: Theme.primary
    Material.primary: Theme.seed
    Material.background: Theme.surface
    Material.foreground: Theme.onSurface

    Component.onCompleted: controller.initializeQml()
    onClosing: controller.dispose()

    // The update offer joins here: a dialog over the current screen, once per newly found version.

    Loader {
        anchors.fill: parent
        focus: true
        sourceComponent: app.screenFor(app.controller.initialized, app.controller.signedIn, app.controller.call)
    }

    Component {
        id: loadingScreen
        LoadingScreen {}
    }

    Component {
        id: loginScreen
        LoginScreen {
            controller: app.controller
        }
    }

    // Placeholder until the home screen exists.
    Component {
        id: homeScreen
        Page {
            background: null
        }
    }

    // Placeholder until the call screen exists.
    Component {
        id: callScreen
        Page {
            background: null
        }
    }
}
