import QtQuick
import QtQuick.Controls
import Tolvane

// A round filled call control with a white icon and its label underneath.
Column {
    id: control

    property string iconName
    property string text
    property color color

    signal clicked

    spacing: 8

    RoundButton {
        id: button

        objectName: "roundButton"
        anchors.horizontalCenter: parent.horizontalCenter
        width: 66
        height: 66
        onClicked: control.clicked()

        contentItem: Icon {
            name: control.iconName
            size: 30
            color: "white"
        }
        background: Rectangle {
            radius: width / 2
            color: button.down ? Qt.darker(control.color, 1.2) : control.color
        }
    }

    Label {
        anchors.horizontalCenter: parent.horizontalCenter
        text: control.text
    }
}
