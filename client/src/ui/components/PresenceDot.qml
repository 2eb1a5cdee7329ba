import QtQuick
import Tolvane

// A 9 px dot: green online, blue-grey offline, orange busy.
Rectangle {
    property int presence

    width: 9
    height: 9
    radius: 4.5
    color: StatusColors.presenceColor(presence)
}
