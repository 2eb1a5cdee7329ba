import QtQuick
import QtQuick.Controls
import QtTest
import Tolvane

TestCase {
    id: test

    name: "LiveController"
    when: windowShown
    width: 900
    height: 640

    Component {
        id: homeComponent

        HomeScreen {
        }
    }

    function initTestCase() {
        live.controller.initializeQml();
        tryCompare(live.controller, "initialized", true, 20000);
        let signedIn = null;
        live.controller.loginQml("ann.lee", "secret").then(result => signedIn = result);
        tryVerify(() => signedIn !== null, 20000);
        verify(signedIn, "signed in");
        tryCompare(live.controller, "signedIn", true);
    }

    function createHome(width) {
        return createTemporaryObject(homeComponent, test.parent, {
                "controller": live.controller,
                "width": width,
                "height": 600
            });
    }

    function row(home, listName, index) {
        const list = findChild(home, listName);
        list.positionViewAtIndex(index, ListView.Contain);
        // Rows of a freshly assigned list are laid out on the next frame.
        tryVerify(() => list.itemAtIndex(index) !== null);
        return list.itemAtIndex(index);
    }

    function test_contactsAndHistory() {
        const home = createHome(900);
        const bob = row(home, "contactsList", 0);
        compare(findChild(bob, "presenceText").text, "Online");
        compare(findChild(bob, "avatar").initial, "B");
        compare(findChild(row(home, "contactsList", 1), "presenceText").text, "Busy");
        // Without a signalling connection nobody can be called.
        compare(findChild(home, "connectionText").text, live.controller.socketConnected ? "Online" : "Offline");
        compare(findChild(bob, "callButton").enabled, live.controller.socketConnected);
        const before = live.requestCount("GET", "/api/contacts");
        const list = findChild(home, "contactsList");
        mouseDrag(list, list.width / 2, 40, 0, 300);
        tryCompare(findChild(home, "contactsRefresh"), "refreshing", false, 20000);
        verify(live.requestCount("GET", "/api/contacts") > before);
        mouseClick(findChild(home, "railHistory"));
        const call = row(home, "historyList", 0);
        compare(findChild(call, "partyName").text, "cy");
        compare(findChild(call, "callDetails").text, "missed \u00B7 3/7/2025 18:30");
        compare(findChild(call, "directionIcon").name, "call_received");
    }

    function test_addContactRefused() {
        const home = createHome(900);
        const dialog = home.openAddContact();
        tryCompare(dialog, "opened", true);
        dialog.phone = "  +1 555 0100 ";
        keyClick(Qt.Key_Return);
        tryCompare(dialog, "error", "User not found", 20000);
        compare(JSON.parse(live.lastBody("/api/contacts")).phone, "+1 555 0100");
        verify(dialog.opened);
        verify(findChild(dialog.footer, "addButton").enabled);
        dialog.close();
    }

    function test_settingsAndLogout() {
        const home = createHome(600);
        mouseClick(findChild(home, "bottomBarSettings"));
        compare(findChild(findChild(home, "accountRow"), "subtitle").text, "@ann.lee");
        mouseClick(findChild(home, "logoutButton"));
        tryCompare(live.controller, "signedIn", false, 20000);
        compare(live.requestCount("POST", "/api/auth/logout"), 1);
    }
}
