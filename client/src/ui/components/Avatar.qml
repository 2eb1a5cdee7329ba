import QtQuick
import QtQuick.Controls
import Tolvane

// A filled circle with the first letter of a name.
Rectangle {
    id: avatar

    property string name
    property real radiusSize: 24

    readonly property string initial: {
        const trimmed = name.trim();
        return trimmed.length > 0 ? String.fromCodePoint(trimmed.codePointAt(0)).toUpperCase() : "?";
    }

    width: 2 * radiusSize
    height: 2 * radiusSize
    radius: radiusSize
    color: Theme.seed

    Label {
        anchors.centerIn: parent
        text: avatar.initial
        font.pixelSize: 0.7 * avatar.radiusSize
        color: "white"
    }
}
