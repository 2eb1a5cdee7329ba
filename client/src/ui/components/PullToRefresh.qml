import QtQuick
import QtQuick.Controls

// Pulling the flickable down past its top and letting go starts refresh(); the indicator stays
// until the returned task completes.
BusyIndicator {
    id: pull

    required property Flickable flickable
    // Returns the controller's task for the refresh.
    property var refresh
    property real threshold: 64
    property bool refreshing: false
    readonly property bool pulling: flickable.dragging && flickable.verticalOvershoot < 0

    function start() {
        if (refreshing)
            return;
        refreshing = true;
        refresh().then(function () {
                try {
                    pull.refreshing = false;
                } catch (e)
                // The view went away while the refresh ran.
                {
                }
            });
    }

    parent: flickable.parent
    anchors.horizontalCenter: flickable.horizontalCenter
    y: flickable.y + 8
    z: 2
    width: 40
    height: 40
    running: refreshing || pulling
    visible: running
    opacity: refreshing ? 1 : Math.min(1, -flickable.verticalOvershoot / threshold)

    Connections {
        target: pull.flickable

        function onDragEnded() {
            if (-pull.flickable.verticalOvershoot >= pull.threshold)
                pull.start();
        }
    }
}
