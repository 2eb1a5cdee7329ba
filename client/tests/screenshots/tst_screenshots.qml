import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import QtTest
import Tolvane
import "../ui_qml"

// Renders every screen with sample data into PNG files for review (scripts/screenshots).
// Not part of the test suite: it only draws.
TestCase {
    id: test

    name: "Screenshots"
    when: windowShown

    Component {
        id: fakeComponent

        FakeController {
        }
    }
    Component {
        id: windowComponent

        ApplicationWindow {
            visible: true
            width: 900
            height: 640
            title: "Tolvane"
            Material.theme: Material.Dark
            Material.accent: Theme.primary
            Material.primary: Theme.seed
            Material.background: Theme.surface
            Material.foreground: Theme.onSurface
            background: Rectangle {
                color: Theme.page
            }
        }
    }
    Component {
        id: loginComponent

        LoginScreen {
            controller: AppController {
            }
        }
    }
    Component {
        id: homeComponent

        HomeScreen {
        }
    }
    Component {
        id: callComponent

        CallScreen {
        }
    }
    Component {
        id: updateComponent

        UpdateDialog {
        }
    }

    function contacts() {
        return [{
                "id": 1,
                "username": "alice",
                "displayName": "Alice Martin",
                "presence": Presence.Online
            }, {
                "id": 2,
                "username": "bob",
                "displayName": "bob stone",
                "presence": Presence.Busy
            }, {
                "id": 3,
                "username": "chen",
                "displayName": "Chen Wei",
                "presence": Presence.Offline
            }, {
                "id": 4,
                "username": "dana",
                "displayName": "Dana Ilić",
                "presence": Presence.Online
            }];
    }

    function history() {
        const today = new Date();
        today.setHours(9, 5, 0, 0);
        return [{
                "callerId": 7,
                "callerName": "Ann Lee",
                "calleeName": "Alice Martin",
                "status": "answered",
                "startTime": today
            }, {
                "callerId": 2,
                "callerName": "bob stone",
                "calleeName": "Ann Lee",
                "status": "missed",
                "startTime": new Date(2025, 2, 7, 18, 30)
            }, {
                "callerId": 7,
                "callerName": "Ann Lee",
                "calleeName": "Chen Wei",
                "status": "declined",
                "startTime": new Date(2024, 11, 31, 23, 59)
            }, {
                "callerId": 4,
                "callerName": "Dana Ilić",
                "calleeName": "Ann Lee",
                "status": "answered",
                "startTime": new Date(2024, 11, 30, 14, 12)
            }];
    }

    function call(phase, outgoing, connectedAt) {
        return {
            "callId": "c1",
            "contact": contacts()[1],
            "phase": phase,
            "outgoing": outgoing,
            "connectedAt": connectedAt
        };
    }

    function shot(window, name) {
        wait(600);
        let saved = false;
        window.contentItem.parent.grabToImage(result => {
                result.saveToFile(screenshotDir + "/" + name + ".png");
                saved = true;
            });
        tryVerify(() => saved);
    }

    function open(width, properties) {
        const window = createTemporaryObject(windowComponent, null, {
                "width": width
            });
        const controller = createTemporaryObject(fakeComponent, test, properties);
        return {
            "window": window,
            "controller": controller
        };
    }

    function test_screens() {
        verify(screenshotDir.length > 0, "TOLVANE_SCREENSHOTS_DIR is not set");
        let scene = open(900, {});
        createTemporaryObject(loginComponent, scene.window.contentItem, {
                "anchors.fill": scene.window.contentItem
            });
        shot(scene.window, "01-login");
        scene.window.close();
        scene = open(900, {
                "contacts": contacts(),
                "history": history()
            });
        const home = createTemporaryObject(homeComponent, scene.window.contentItem, {
                "controller": scene.controller,
                "anchors.fill": scene.window.contentItem
            });
        shot(scene.window, "02-contacts");
        home.selectedTab = 1;
        shot(scene.window, "03-history");
        home.selectedTab = 2;
        shot(scene.window, "04-settings");
        findChild(home, "updateRow").clicked();
        scene.controller.checkingForUpdates = false;
        scene.controller.resolve("checkForUpdates", undefined);
        shot(scene.window, "05-settings-latest-installed");
        home.selectedTab = 0;
        const dialog = home.openAddContact();
        dialog.phone = "+1 555 0100";
        dialog.add();
        scene.controller.resolve("addContactByPhone", "User not found");
        shot(scene.window, "06-add-contact-error");
        dialog.close();
        scene.controller.contacts = [];
        scene.controller.socketConnected = false;
        shot(scene.window, "07-contacts-empty-offline");
        const update = createTemporaryObject(updateComponent, scene.window.contentItem, {
                "controller": scene.controller,
                "update": {
                    "version": "0.2.0",
                    "url": "https://example.test/tolvane-0.2.0.msi"
                }
            });
        update.open();
        shot(scene.window, "08-update");
        update.download();
        scene.controller.resolve("downloadUpdate", false);
        shot(scene.window, "09-update-refused");
        scene.window.close();
        scene = open(900, {
                "call": call(CallPhase.Ringing, false, new Date(NaN))
            });
        createTemporaryObject(callComponent, scene.window.contentItem, {
                "controller": scene.controller,
                "anchors.fill": scene.window.contentItem
            });
        shot(scene.window, "10-call-incoming");
        scene.controller.call = call(CallPhase.Connected, false, new Date(Date.now() - 3723000));
        scene.controller.resolve("audioOutputs", [{
                    "deviceId": "a",
                    "label": "Speakers (built-in)",
                    "kind": "audiooutput"
                }, {
                    "deviceId": "b",
                    "label": "USB Headset",
                    "kind": "audiooutput"
                }]);
        shot(scene.window, "11-call-connected");
        findChild(scene.window.contentItem, "outputChooser").popup.open();
        shot(scene.window, "12-call-output-chooser");
        scene.window.close();
        scene = open(400, {
                "contacts": contacts(),
                "history": history()
            });
        const narrow = createTemporaryObject(homeComponent, scene.window.contentItem, {
                "controller": scene.controller,
                "anchors.fill": scene.window.contentItem
            });
        shot(scene.window, "13-narrow-contacts");
        narrow.selectedTab = 1;
        shot(scene.window, "14-narrow-history");
        narrow.selectedTab = 2;
        findChild(narrow, "updateRow").clicked();
        scene.controller.checkingForUpdates = false;
        scene.controller.resolve("checkForUpdates", undefined);
        shot(scene.window, "15-narrow-settings-notice");
        scene.window.close();
        scene = open(400, {
                "call": call(CallPhase.Calling, true, new Date(NaN)),
                "muted": true
            });
        createTemporaryObject(callComponent, scene.window.contentItem, {
                "controller": scene.controller,
                "anchors.fill": scene.window.contentItem
            });
        shot(scene.window, "16-narrow-call-muted");
        scene.window.close();
    }
}
