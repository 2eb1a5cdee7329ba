import QtQuick
import QtQuick.Controls
import QtTest
import Tolvane

TestCase {
    id: test

    name: "HomeScreen"
    when: windowShown
    width: 900
    height: 640

    Component {
        id: fakeComponent

        FakeController {
        }
    }
    Component {
        id: homeComponent

        HomeScreen {
        }
    }

    function createHome(width) {
        const controller = createTemporaryObject(fakeComponent, test);
        const home = createTemporaryObject(homeComponent, test.parent, {
                "controller": controller,
                "width": width,
                "height": 600
            });
        return home;
    }

    function navigation(home) {
        return {
            "rail": findChild(home, "navigationRail").visible,
            "bottomBar": findChild(home, "bottomBar").visible
        };
    }

    function test_breakpoint_data() {
        return [{
                "tag": "720 wide",
                "width": 720,
                "rail": true
            }, {
                "tag": "719 narrow",
                "width": 719,
                "rail": false
            }, {
                "tag": "phone size",
                "width": 380,
                "rail": false
            }];
    }

    function test_breakpoint(data) {
        const home = createHome(data.width);
        compare(navigation(home), {
                "rail": data.rail,
                "bottomBar": !data.rail
            });
    }

    function test_tabKeptAcrossResize() {
        const home = createHome(900);
        mouseClick(findChild(home, "railHistory"));
        compare(home.selectedTab, 1);
        home.width = 600;
        compare(navigation(home).bottomBar, true);
        compare(findChild(home, "bottomBar").currentIndex, 1);
        verify(findChild(home, "historyList") !== null || findChild(home, "noCalls") !== null);
        mouseClick(findChild(home, "bottomBarSettings"));
        home.width = 800;
        compare(home.selectedTab, 2);
        verify(findChild(home, "updateRow") !== null);
    }

    function test_addContactOnlyOnContacts() {
        const home = createHome(900);
        const button = findChild(home, "addContactButton");
        verify(button.visible);
        mouseClick(findChild(home, "railHistory"));
        verify(!button.visible);
        mouseClick(findChild(home, "railSettings"));
        verify(!button.visible);
        mouseClick(findChild(home, "railContacts"));
        verify(button.visible);
    }

    function test_connectionIndicator() {
        const home = createHome(900);
        const text = findChild(home, "connectionText");
        const dot = findChild(home, "connectionDot");
        compare(text.text, "Online");
        compare(dot.color, StatusColors.green);
        home.controller.socketConnected = false;
        compare(text.text, "Offline");
        compare(dot.color, StatusColors.blueGrey);
    }

    function test_addContactOpensDialog() {
        const home = createHome(900);
        mouseClick(findChild(home, "addContactButton"));
        tryVerify(() => {
                const field = findChild(Overlay.overlay, "phoneField");
                return field !== null && field.activeFocus;
            });
    }

    function test_noticeWhenLatestInstalled() {
        const home = createHome(900);
        compare(home.noticeDuration, 4000);
        compare(findChild(home, "notice").duration, 4000);
        home.noticeDuration = 300;
        mouseClick(findChild(home, "railSettings"));
        mouseClick(findChild(home, "updateRow"));
        home.controller.checkingForUpdates = false;
        home.controller.resolve("checkForUpdates", undefined);
        const notice = findChild(home, "notice");
        verify(notice.visible);
        compare(notice.text, "The latest version is installed");
        tryCompare(notice, "visible", false, 5000);
    }

    function test_updateFoundGoesToTheRoot() {
        const home = createHome(900);
        const found = [];
        home.updateFound.connect(update => found.push(update.version));
        mouseClick(findChild(home, "railSettings"));
        mouseClick(findChild(home, "updateRow"));
        home.controller.resolve("checkForUpdates", {
                "version": "0.2.0",
                "url": "https://example.test/p"
            });
        compare(found, ["0.2.0"]);
    }

    function test_switchingTabWhileCheckingShowsNothing() {
        const home = createHome(900);
        const found = [];
        home.updateFound.connect(update => found.push(update.version));
        const notice = findChild(home, "notice");
        const results = [{
                "version": "0.2.0",
                "url": "https://example.test/p"
            }, undefined];
        for (const result of results) {
            mouseClick(findChild(home, "railSettings"));
            mouseClick(findChild(home, "updateRow"));
            mouseClick(findChild(home, "railContacts"));
            home.controller.checkingForUpdates = false;
            home.controller.resolve("checkForUpdates", result);
        }
        compare(home.controller.count("checkForUpdates"), 2);
        compare(found, []);
        verify(!notice.visible);
    }
}
