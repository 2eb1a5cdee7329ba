import QtQuick
import QtQuick.Controls
import QtTest
import Tolvane

TestCase {
    id: test

    name: "HistoryAndSettings"
    when: windowShown
    width: 800
    height: 600

    Component {
        id: fakeComponent

        FakeController {
        }
    }
    Component {
        id: historyComponent

        HistoryView {
        }
    }
    Component {
        id: settingsComponent

        SettingsView {
        }
    }

    function create(component, properties) {
        const controller = createTemporaryObject(fakeComponent, test, properties);
        return createTemporaryObject(component, test.parent, {
                "controller": controller,
                "width": 800,
                "height": 600
            });
    }

    function rows(view) {
        const list = findChild(view, "historyList");
        const result = [];
        for (let i = 0; i < list.count; ++i) {
            list.positionViewAtIndex(i, ListView.Contain);
            tryVerify(() => list.itemAtIndex(i) !== null);
            const row = list.itemAtIndex(i);
            const icon = findChild(row, "directionIcon");
            result.push({
                    "name": findChild(row, "partyName").text,
                    "details": findChild(row, "callDetails").text,
                    "icon": icon.name,
                    "colour": icon.color === StatusColors.green ? "green" : icon.color === Theme.error ? "error" : String(icon.color)
                });
        }
        return result;
    }

    function test_rows() {
        const today = new Date();
        today.setHours(0, 7, 0, 0);
        const view = create(historyComponent, {
                "history": [{
                        "callerId": 7,
                        "callerName": "Ann Lee",
                        "calleeName": "Bob",
                        "status": "answered",
                        "startTime": today
                    }, {
                        "callerId": 9,
                        "callerName": "Cy",
                        "calleeName": "Ann Lee",
                        "status": "Answered",
                        "startTime": new Date(2025, 2, 7, 18, 30)
                    }, {
                        "callerId": 9,
                        "callerName": "Cy",
                        "calleeName": "Ann Lee",
                        "status": "missed",
                        "startTime": new Date(2024, 11, 31, 23, 59)
                    }]
            });
        compare(rows(view), [{
                    "name": "Bob",
                    "details": "answered \u00B7 Today 00:07",
                    "icon": "call_made",
                    "colour": "green"
                }, {
                    "name": "Cy",
                    "details": "Answered \u00B7 3/7/2025 18:30",
                    "icon": "call_received",
                    "colour": "error"
                }, {
                    "name": "Cy",
                    "details": "missed \u00B7 12/31/2024 23:59",
                    "icon": "call_received",
                    "colour": "error"
                }]);
        verify(!findChild(view, "noCalls").visible);
        const list = findChild(view, "historyList");
        mouseDrag(list, list.width / 2, 20, 0, 300);
        compare(view.controller.count("refreshAll"), 1);
        verify(findChild(view, "historyRefresh").visible);
        view.controller.resolve("refreshAll", undefined);
        tryCompare(findChild(view, "historyRefresh"), "visible", false);
    }

    function test_emptyHistoryDoesNotRefresh() {
        const view = create(historyComponent, {
                "history": []
            });
        const empty = findChild(view, "noCalls");
        verify(empty.visible);
        compare(empty.text, "No calls yet");
        mouseDrag(view, view.width / 2, 20, 0, 300);
        compare(view.controller.count("refreshAll"), 0);
    }

    function test_settingsRows() {
        const view = create(settingsComponent, {
                "user": {
                    "id": 7,
                    "username": "ann.lee",
                    "displayName": "Ann Lee"
                }
            });
        const account = findChild(view, "accountRow");
        compare(findChild(account, "title").text, "Ann Lee");
        compare(findChild(account, "subtitle").text, "@ann.lee");
        compare(findChild(findChild(view, "updateRow"), "title").text, "Check for updates");
        compare(findChild(findChild(view, "updateRow"), "subtitle").text, "Installed: Tolvane 0.1.2");
        compare(findChild(findChild(view, "aboutRow"), "title").text, "About");
        compare(findChild(findChild(view, "aboutRow"), "subtitle").text, "Tolvane 0.1.2");
    }

    function test_updateRowWhileChecking() {
        const view = create(settingsComponent, {});
        const row = findChild(view, "updateRow");
        verify(findChild(view, "updateArrow").visible);
        verify(!findChild(view, "updateProgress").visible);
        mouseClick(row);
        compare(view.controller.count("checkForUpdates"), 1);
        verify(!findChild(view, "updateArrow").visible);
        verify(findChild(view, "updateProgress").visible);
        compare(findChild(view, "updateProgress").width, 20);
        mouseClick(row);
        compare(view.controller.count("checkForUpdates"), 1);
        // Logout is available during a check.
        mouseClick(findChild(view, "logoutButton"));
        compare(view.controller.count("logout"), 1);
        const results = [];
        view.latestInstalled.connect(() => results.push("latest"));
        view.updateFound.connect(update => results.push(update.version));
        view.controller.checkingForUpdates = false;
        view.controller.resolve("checkForUpdates", undefined);
        verify(findChild(view, "updateArrow").visible);
        mouseClick(row);
        view.controller.checkingForUpdates = false;
        view.controller.resolve("checkForUpdates", {
                "version": "0.2.0",
                "url": "https://example.test/p"
            });
        compare(results, ["latest", "0.2.0"]);
    }
}
