import QtQuick
import Tolvane

// One icon of the icon font, given by its ligature name ("phone", "lock", ...).
Text {
    property string name
    property real size: 24

    text: name
    font.family: Theme.iconFont
    font.pixelSize: size
    color: Theme.onSurfaceVariant
    horizontalAlignment: Text.AlignHCenter
    verticalAlignment: Text.AlignVCenter
    width: size
    height: size
    Accessible.ignored: true
}
