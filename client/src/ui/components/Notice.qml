import QtQuick
import QtQuick.Controls
import Tolvane

// A short message at the bottom of the window that goes away by itself.
Popup {
    id: notice

    property string text
    property int duration: 4000

    function show(message) {
        text = message;
        open();
        hideTimer.restart();
    }

    x: parent ? (parent.width - width) / 2 : 0
    y: parent ? parent.height - height - 24 : 0
    width: parent ? Math.min(parent.width - 32, 560) : 320
    modal: false
    focus: false
    closePolicy: Popup.NoAutoClose
    padding: 14

    background: Rectangle {
        radius: 4
        color: "#E3E6EC"
    }
    contentItem: Label {
        text: notice.text
        color: "#1B1F26"
        wrapMode: Text.Wrap
    }

    Timer {
        id: hideTimer

        interval: notice.duration
        onTriggered: notice.close()
    }
}
