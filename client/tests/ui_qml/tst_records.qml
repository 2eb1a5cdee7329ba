import QtQuick
import QtQuick.Controls
import QtTest
import Tolvane

// The views fed with the controller's real record types.
TestCase {
    id: test

    name: "Records"
    when: windowShown
    width: 800
    height: 600

    Component {
        id: fakeComponent

        FakeController {
        }
    }
    Component {
        id: contactsComponent

        ContactsView {
        }
    }
    Component {
        id: historyComponent

        HistoryView {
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

    function create(component, properties) {
        const controller = createTemporaryObject(fakeComponent, test, Object.assign({
                    "user": records.user
                }, properties));
        return createTemporaryObject(component, test.parent, {
                "controller": controller,
                "width": 800,
                "height": 600
            });
    }

    function item(view, listName, index) {
        const list = findChild(view, listName);
        list.positionViewAtIndex(index, ListView.Contain);
        tryVerify(() => list.itemAtIndex(index) !== null);
        return list.itemAtIndex(index);
    }

    function test_contacts() {
        const view = create(contactsComponent, {
                "contacts": records.contacts
            });
        const bob = item(view, "contactsList", 0);
        compare(findChild(bob, "presenceText").text, "Online");
        compare(findChild(bob, "avatar").initial, "B");
        verify(findChild(bob, "callButton").enabled);
        const cy = item(view, "contactsList", 1);
        compare(findChild(cy, "presenceText").text, "Busy");
        verify(!findChild(cy, "callButton").enabled);
        mouseClick(findChild(bob, "callButton"));
        compare(view.controller.last("startCall").id, 2);
    }

    function test_history() {
        const view = create(historyComponent, {
                "history": records.history
            });
        const outgoing = item(view, "historyList", 0);
        compare(findChild(outgoing, "partyName").text, "Bob");
        compare(findChild(outgoing, "callDetails").text, "answered \u00B7 3/7/2025 18:30");
        compare(findChild(outgoing, "directionIcon").name, "call_made");
        const incoming = item(view, "historyList", 1);
        compare(findChild(incoming, "partyName").text, "Cy");
        compare(findChild(incoming, "callDetails").text, "missed \u00B7 12/31/2024 23:59");
        compare(findChild(incoming, "directionIcon").name, "call_received");
    }

    function test_call() {
        const view = create(callComponent, {
                "call": records.ringing
            });
        compare(findChild(view, "callStatus").text, "Incoming call");
        compare(findChild(view, "callName").text, " bob stone");
        verify(findChild(view, "answerButton").visible);
        view.controller.call = records.connected;
        verify(["01:05", "01:06"].includes(findChild(view, "callStatus").text));
        verify(findChild(view, "muteButton").visible);
        compare(view.controller.count("audioOutputs"), 1);
    }

    function test_update() {
        const controller = createTemporaryObject(fakeComponent, test);
        const dialog = createTemporaryObject(updateComponent, test.parent, {
                "controller": controller,
                "update": records.update
            });
        dialog.open();
        compare(findChild(dialog.contentItem, "text").text, "Tolvane 0.2.0 is available. Download and install the update.");
    }
}
