import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import Tolvane

// The root of the interface: owns the one controller of the run and shows the screen that its
// state calls for.
ApplicationWindow {
    id: app

    // Created with the window; tests hand in one of their own.
    property AppController controller: AppController {}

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

    // A dialog over the current screen, once per newly found version.
    UpdateOffer {
        id: updateOffer

        controller: app.controller
    }

    Loader {
        objectName: "screen"
        anchors.fill: parent
        focus: true
        sourceComponent: app.screenFor(app.controller.initialized, app.controller.signedIn, app.controller.call)
    }

    Component {
        id: loadingScreen
        LoadingScreen {
            objectName: "loadingScreen"
        }
    }

    Component {
        id: loginScreen
        LoginScreen {
            objectName: "loginScreen"
            controller: app.controller
        }
    }

    Component {
        id: homeScreen
        HomeScreen {
            objectName: "homeScreen"
            controller: app.controller
            onUpdateFound: update => updateOffer.show(update)
        }
    }

    Component {
        id: callScreen
        CallScreen {
            objectName: "callScreen"
            controller: app.controller
        }
    }
}
