import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Tolvane

// Adds a contact by phone number; stays open with the reason when the server refuses.
Dialog {
    id: dialog

    required property var controller
    property bool adding: false
    property string error: ""
    property alias phone: phoneField.text
    // Set once the dialog is closed, so that a late result is dropped.
    property bool dismissed: false

    function add() {
        if (adding)
            return;
        const number = phone.trim();
        if (number.length === 0) {
            error = "Enter a phone number";
            return;
        }
        adding = true;
        error = "";
        controller.addContactByPhoneQml(number).then(function (reason) {
                try {
                    if (dialog.dismissed)
                        return;
                } catch (e) {
                    return;
                }
                if (reason === undefined || reason === null || reason === "") {
                    dialog.close();
                    return;
                }
                dialog.adding = false;
                dialog.error = reason;
            });
    }

    anchors.centerIn: parent
    modal: true
    Overlay.modal: Rectangle {
        color: "#99000000"
    }
    title: "Add contact"
    contentWidth: 380
    contentHeight: form.implicitHeight
    onOpened: phoneField.forceActiveFocus()
    onClosed: dismissed = true

    ColumnLayout {
        id: form

        width: parent.width
        spacing: 6

        Label {
            text: "Phone number"
            font.pixelSize: 12
            color: phoneField.activeFocus ? Theme.primary : Theme.onSurfaceVariant
        }
        TextField {
            id: phoneField

            objectName: "phoneField"
            Layout.fillWidth: true
            placeholderText: "+7 999 123-45-67"
            inputMethodHints: Qt.ImhDialableCharactersOnly
            leftPadding: 44
            onAccepted: dialog.add()

            Icon {
                x: 12
                anchors.verticalCenter: parent.verticalCenter
                name: "phone"
                size: 20
                color: Theme.onSurfaceVariant
            }
        }
        Label {
            text: "Include country code and +"
            font.pixelSize: 12
            opacity: 0.7
        }
        Label {
            objectName: "errorText"
            Layout.fillWidth: true
            visible: dialog.error.length > 0
            text: dialog.error
            color: Theme.error
            wrapMode: Text.Wrap
        }
    }

    footer: Pane {
        background: null
        leftPadding: 24
        rightPadding: 24
        topPadding: 0
        bottomPadding: 20

        RowLayout {
            anchors.right: parent.right
            spacing: 8

            Button {
                objectName: "cancelButton"
                text: "Cancel"
                flat: true
                enabled: !dialog.adding
                font.capitalization: Font.MixedCase
                onClicked: dialog.close()
            }
            FilledButton {
                objectName: "addButton"
                text: "Add"
                enabled: !dialog.adding
                busy: dialog.adding
                onClicked: dialog.add()
            }
        }
    }
}
