import QtQuick
import QtQuick.Controls
import Tolvane

// Offers each newly found version once, after the frame in which the controller reported it, and
// shows the dialog when asked to (a manual check). One dialog per version is open at a time.
Item {
    id: offer

    required property var controller
    property string lastOfferedVersion: ""
    property var dialog: null

    function show(update) {
        if (!update || !update.version)
            return;
        lastOfferedVersion = update.version;
        if (dialog && dialog.visible) {
            if (dialog.update.version === update.version)
                return;
            // A newer version replaces the offer of an older one.
            dialog.close();
        }
        dialog = dialogComponent.createObject(offer, {
                "controller": offer.controller,
                "update": update,
                "parent": offer.Overlay.overlay
            });
        const shown = dialog;
        shown.closed.connect(function () {
                try {
                    if (offer.dialog === shown)
                        offer.dialog = null;
                    shown.destroy();
                } catch (e)
                // Closed because the offer itself is being taken down.
                {
                }
            });
        shown.open();
    }

    function offerIfNew() {
        const update = controller.update;
        if (update && update.version && update.version !== lastOfferedVersion)
            show(update);
    }

    Connections {
        target: offer.controller
        ignoreUnknownSignals: true

        function onChanged() {
            Qt.callLater(offer.offerIfNew);
        }
    }

    Component {
        id: dialogComponent

        UpdateDialog {
        }
    }
}
