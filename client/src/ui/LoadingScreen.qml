import QtQuick
import QtQuick.Controls

// Shown until start-up has finished.
Page {
    background: null

    BusyIndicator {
        anchors.centerIn: parent
        running: true
    }
}
