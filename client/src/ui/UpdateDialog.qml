import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Tolvane

// Offers a newer version; "Download" hands its address to the system.
Dialog {
    id: dialog

    required property var controller
    required property var update
    property bool downloading: false
    property string error: ""
    property bool dismissed: false

    function download() {
        if (downloading)
            return;
        downloading = true;
        controller.downloadUpdateQml(update).then(function (opened) {
            try {
                if (dialog.dismissed)
                    return;
            } catch (e) {
                return;
            }
            dialog.downloading = false;
            dialog.error = opened === true ? "" : "Could not open the download";
            if (opened === true)
                dialog.close();
        });
    }

    anchors.centerIn: parent
    modal: true
    // While the system is being asked, only the buttons' disabled state decides; no outside click closes it.
    closePolicy: downloading ? Popup.NoAutoClose : Popup.CloseOnEscape | Popup.CloseOnPressOutside
    title: "Update available"
    onClosed: dismissed = true

    Label {
        objectName: "text"
        width: Math.min(420, implicitWidth)
        text: dialog.error.length > 0 ? dialog.error : "Tolvane " + dialog.update.version + " is available. Download and install the update."
        wrapMode: Text.Wrap
    }

    footer: DialogButtonBox {
        alignment: Qt.AlignRight

        Button {
            objectName: "laterButton"
            text: "Later"
            flat: true
            enabled: !dialog.downloading
            DialogButtonBox.buttonRole: DialogButtonBox.RejectRole
        }
        Button {
            id: downloadButton

            objectName: "downloadButton"
            highlighted: true
            enabled: !dialog.downloading
            DialogButtonBox.buttonRole: DialogButtonBox.ActionRole
            onClicked: dialog.download()
            contentItem: Row {
                spacing: 8

                Item {
                    width: 18
                    height: 18
                    anchors.verticalCenter: parent.verticalCenter

                    Icon {
                        anchors.centerIn: parent
                        visible: !dialog.downloading
                        name: "file_download"
                        size: 18
                        color: "white"
                    }
                    BusyIndicator {
                        objectName: "downloadProgress"
                        anchors.fill: parent
                        visible: dialog.downloading
                        running: visible
                        padding: 0
                    }
                }
                Label {
                    text: "Download"
                    color: downloadButton.enabled ? "white" : "#80FFFFFF"
                    font.weight: Font.Medium
                    anchors.verticalCenter: parent.verticalCenter
                }
            }
        }
    }
}
