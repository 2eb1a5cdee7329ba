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
    Overlay.modal: Rectangle {
        color: "#99000000"
    }
    // While the system is being asked, only the buttons' disabled state decides; no outside click closes it.
    closePolicy: downloading ? Popup.NoAutoClose : Popup.CloseOnEscape | Popup.CloseOnPressOutside
    title: "Update available"
    contentWidth: 420
    contentHeight: offerText.implicitHeight
    onClosed: dismissed = true

    Label {
        id: offerText

        objectName: "text"
        width: parent.width
        text: dialog.error.length > 0 ? dialog.error : "Tolvane " + dialog.update.version + " is available. Download and install the update."
        wrapMode: Text.Wrap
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
                objectName: "laterButton"
                text: "Later"
                flat: true
                enabled: !dialog.downloading
                font.capitalization: Font.MixedCase
                onClicked: dialog.close()
            }
            FilledButton {
                objectName: "downloadButton"
                text: "Download"
                iconName: "file_download"
                enabled: !dialog.downloading
                busy: dialog.downloading
                onClicked: dialog.download()
            }
        }
    }
}
