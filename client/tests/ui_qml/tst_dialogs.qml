import QtQuick
import QtQuick.Controls
import QtTest
import Tolvane

TestCase {
    id: test

    name: "Dialogs"
    when: windowShown
    width: 800
    height: 600

    Component {
        id: fakeComponent

        FakeController {
        }
    }
    Component {
        id: addContactComponent

        AddContactDialog {
        }
    }
    Component {
        id: updateComponent

        UpdateDialog {
        }
    }
    Component {
        id: offerComponent

        UpdateOffer {
        }
    }

    function openAddContact() {
        const controller = createTemporaryObject(fakeComponent, test);
        const dialog = createTemporaryObject(addContactComponent, test.parent, {
                "controller": controller
            });
        dialog.open();
        tryCompare(dialog, "opened", true);
        return dialog;
    }

    function test_blankNumberIsRejected_data() {
        return [{
                "tag": "empty",
                "text": ""
            }, {
                "tag": "spaces",
                "text": "   "
            }];
    }

    function test_blankNumberIsRejected(data) {
        const dialog = openAddContact();
        dialog.phone = data.text;
        mouseClick(findChild(dialog.footer, "addButton"));
        compare(findChild(dialog.contentItem, "errorText").text, "Enter a phone number");
        verify(findChild(dialog.contentItem, "errorText").visible);
        compare(dialog.controller.count("addContactByPhone"), 0);
        verify(dialog.opened);
    }

    function test_addSendsTrimmedNumberAndClosesOnSuccess() {
        const dialog = openAddContact();
        const field = findChild(dialog.contentItem, "phoneField");
        verify(field.activeFocus);
        keyClick(Qt.Key_Space);
        for (const key of "+15550001")
            keyClick(key);
        keyClick(Qt.Key_Space);
        keyClick(Qt.Key_Return);
        compare(dialog.controller.last("addContactByPhone"), "+15550001");
        const add = findChild(dialog.footer, "addButton");
        const cancel = findChild(dialog.footer, "cancelButton");
        verify(!add.enabled);
        verify(!cancel.enabled);
        verify(findChild(findChild(dialog.footer, "addButton"), "progress").visible);
        // Enter while adding starts nothing.
        keyClick(Qt.Key_Return);
        compare(dialog.controller.count("addContactByPhone"), 1);
        dialog.controller.resolve("addContactByPhone", undefined);
        tryCompare(dialog, "visible", false);
    }

    function test_refusalShowsTheReason() {
        const dialog = openAddContact();
        dialog.phone = "+1 555";
        mouseClick(findChild(dialog.footer, "addButton"));
        dialog.controller.resolve("addContactByPhone", "User not found");
        const error = findChild(dialog.contentItem, "errorText");
        compare(error.text, "User not found");
        verify(error.visible);
        compare(error.color, Theme.error);
        verify(findChild(dialog.footer, "addButton").enabled);
        verify(findChild(dialog.footer, "cancelButton").enabled);
        verify(!findChild(findChild(dialog.footer, "addButton"), "progress").visible);
        compare(dialog.phone, "+1 555");
        verify(dialog.opened);
    }

    function test_resultAfterCloseIsDropped() {
        const dialog = openAddContact();
        dialog.phone = "+1 555";
        mouseClick(findChild(dialog.footer, "addButton"));
        dialog.close();
        tryCompare(dialog, "visible", false);
        dialog.controller.resolve("addContactByPhone", "User not found");
        compare(dialog.error, "");
        verify(!dialog.visible);
    }

    function test_cancelCloses() {
        const dialog = openAddContact();
        mouseClick(findChild(dialog.footer, "cancelButton"));
        tryCompare(dialog, "visible", false);
        compare(dialog.controller.count("addContactByPhone"), 0);
    }

    function openUpdate() {
        const controller = createTemporaryObject(fakeComponent, test);
        const dialog = createTemporaryObject(updateComponent, test.parent, {
                "controller": controller,
                "update": {
                    "version": "0.2.0",
                    "url": "https://example.test/p.msi"
                }
            });
        dialog.open();
        tryCompare(dialog, "opened", true);
        return dialog;
    }

    function test_updateOffer() {
        const dialog = openUpdate();
        compare(dialog.title, "Update available");
        compare(findChild(dialog.contentItem, "text").text, "Tolvane 0.2.0 is available. Download and install the update.");
        mouseClick(findChild(dialog.footer, "laterButton"));
        tryCompare(dialog, "visible", false);
        compare(dialog.controller.count("downloadUpdate"), 0);
    }

    function test_acceptedDownloadCloses() {
        const dialog = openUpdate();
        const download = findChild(dialog.footer, "downloadButton");
        const later = findChild(dialog.footer, "laterButton");
        mouseClick(download);
        compare(dialog.controller.last("downloadUpdate").url, "https://example.test/p.msi");
        verify(!download.enabled);
        verify(!later.enabled);
        verify(findChild(findChild(dialog.footer, "downloadButton"), "progress").visible);
        // Buttons are inert while the system is asked, and a click outside does not close it.
        mouseClick(download);
        mouseClick(later);
        mouseClick(test.parent, 5, 5);
        compare(dialog.controller.count("downloadUpdate"), 1);
        verify(dialog.opened);
        dialog.controller.resolve("downloadUpdate", true);
        tryCompare(dialog, "visible", false);
    }

    function test_refusedDownloadStaysOpen() {
        const dialog = openUpdate();
        mouseClick(findChild(dialog.footer, "downloadButton"));
        dialog.controller.resolve("downloadUpdate", false);
        compare(findChild(dialog.contentItem, "text").text, "Could not open the download");
        verify(findChild(dialog.footer, "downloadButton").enabled);
        verify(findChild(dialog.footer, "laterButton").enabled);
        verify(dialog.opened);
        // Trying again can succeed.
        mouseClick(findChild(dialog.footer, "downloadButton"));
        dialog.controller.resolve("downloadUpdate", true);
        tryCompare(dialog, "visible", false);
    }

    function test_rootOffersEachNewVersionOnce() {
        const controller = createTemporaryObject(fakeComponent, test);
        const offer = createTemporaryObject(offerComponent, test.parent, {
                "controller": controller
            });
        let shown = 0;
        offer.dialogChanged.connect(() => {
                if (offer.dialog)
                    ++shown;
            });
        controller.update = {
            "version": "0.2.0",
            "url": "https://example.test/a"
        };
        controller.changed();
        tryCompare(offer, "lastOfferedVersion", "0.2.0");
        compare(shown, 1);
        tryCompare(offer.dialog, "opened", true);
        offer.dialog.close();
        tryCompare(offer, "dialog", null);
        // The same version again: not offered again by the root.
        controller.changed();
        wait(50);
        compare(shown, 1);
        // A check from the settings view that finds the version the root is showing: one dialog.
        controller.update = {
            "version": "0.3.0",
            "url": "https://example.test/b"
        };
        controller.changed();
        offer.show(controller.update);
        wait(50);
        compare(shown, 2);
        // A manual check shows the dialog again for an already offered version.
        offer.dialog.close();
        tryCompare(offer, "dialog", null);
        offer.show(controller.update);
        compare(shown, 3);
    }
}
