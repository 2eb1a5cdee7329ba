import QtQuick
import QtQuick.Controls
import QtTest
import Tolvane

TestCase {
    id: test

    name: "ContactsView"
    when: windowShown
    width: 800
    height: 600

    Component {
        id: fakeComponent

        FakeController {
        }
    }
    Component {
        id: viewComponent

        ContactsView {
        }
    }

    function contact(id, name, presence) {
        return {
            "id": id,
            "username": "u" + id,
            "displayName": name,
            "presence": presence
        };
    }

    function createView(contacts, socketConnected) {
        const controller = createTemporaryObject(fakeComponent, test, {
                "contacts": contacts,
                "socketConnected": socketConnected
            });
        return createTemporaryObject(viewComponent, test.parent, {
                "controller": controller,
                "width": 800,
                "height": 600
            });
    }

    function cards(view) {
        const list = findChild(view, "contactsList");
        const result = [];
        for (let i = 0; i < list.count; ++i) {
            list.positionViewAtIndex(i, ListView.Contain);
            tryVerify(() => list.itemAtIndex(i) !== null);
            result.push(list.itemAtIndex(i));
        }
        return result;
    }

    function test_rowsInOrderWithPresence() {
        const view = createView([contact(3, "Zoe", Presence.Busy), contact(1, "  bob", Presence.Online), contact(2, "Cy", Presence.Offline)], true);
        const rows = cards(view);
        compare(rows.length, 3);
        compare(rows.map(row => row.modelData.displayName), ["Zoe", "  bob", "Cy"]);
        compare(rows.map(row => findChild(row, "presenceText").text), ["Busy", "Online", "Offline"]);
        verify(!findChild(view, "noContacts").visible);
    }

    function test_callEnabledOnlyForOnlineWhileConnected_data() {
        return [{
                "tag": "online, connected",
                "presence": Presence.Online,
                "connected": true,
                "enabled": true
            }, {
                "tag": "online, signalling down",
                "presence": Presence.Online,
                "connected": false,
                "enabled": false
            }, {
                "tag": "busy",
                "presence": Presence.Busy,
                "connected": true,
                "enabled": false
            }, {
                "tag": "offline",
                "presence": Presence.Offline,
                "connected": true,
                "enabled": false
            }];
    }

    function test_callEnabledOnlyForOnlineWhileConnected(data) {
        const view = createView([contact(1, "Bob", data.presence)], data.connected);
        const button = findChild(cards(view)[0], "callButton");
        compare(button.enabled, data.enabled);
        mouseClick(button);
        compare(view.controller.count("startCall"), data.enabled ? 1 : 0);
    }

    function test_callButtonFollowsTheConnection() {
        const view = createView([contact(1, "Bob", Presence.Online)], false);
        const button = findChild(cards(view)[0], "callButton");
        verify(!button.enabled);
        view.controller.socketConnected = true;
        verify(button.enabled);
        mouseClick(button);
        compare(view.controller.last("startCall").id, 1);
    }

    function test_emptyStateAndPullToRefresh() {
        const view = createView([], true);
        verify(findChild(view, "noContacts").visible);
        const list = findChild(view, "contactsList");
        const indicator = findChild(view, "contactsRefresh");
        mouseDrag(list, list.width / 2, 40, 0, 300);
        compare(view.controller.count("refreshAll"), 1);
        verify(indicator.refreshing);
        verify(indicator.visible);
        // A second pull while the first refresh runs starts nothing.
        mouseDrag(list, list.width / 2, 40, 0, 300);
        compare(view.controller.count("refreshAll"), 1);
        view.controller.resolve("refreshAll", undefined);
        verify(!indicator.refreshing);
        tryCompare(indicator, "visible", false);
    }

    function test_pullOnAListRefreshes() {
        const view = createView([contact(1, "Bob", Presence.Online), contact(2, "Cy", Presence.Offline)], true);
        const list = findChild(view, "contactsList");
        mouseDrag(list, list.width / 2, 40, 0, 300);
        compare(view.controller.count("refreshAll"), 1);
        // A small pull springs back without refreshing.
        view.controller.resolve("refreshAll", undefined);
        tryCompare(list, "verticalOvershoot", 0);
        mouseDrag(list, list.width / 2, 40, 0, 30);
        compare(view.controller.count("refreshAll"), 1);
    }

    function test_avatarInitial_data() {
        return [{
                "tag": "plain",
                "name": "Ann",
                "initial": "A"
            }, {
                "tag": "spaces and lower case",
                "name": "  ann ",
                "initial": "A"
            }, {
                "tag": "empty",
                "name": "",
                "initial": "?"
            }, {
                "tag": "blank",
                "name": " \t ",
                "initial": "?"
            }, {
                "tag": "outside the basic plane",
                "name": "\u{1D49C}x",
                "initial": "\u{1D49C}"
            }];
    }

    function test_avatarInitial(data) {
        const view = createView([contact(1, data.name, Presence.Online)], true);
        const avatar = findChild(cards(view)[0], "avatar");
        compare(avatar.initial, data.initial);
    }
}
