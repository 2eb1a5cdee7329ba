import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import Tolvane

// A filled, outlined text field with its label above the text, an optional icon before the
// text and, as children, optional controls after it.
TextField {
    id: field

    property string label
    property string iconName
    default property alias trailingItems: trailingRow.data

    readonly property bool _raised: activeFocus || length > 0 || preeditText.length > 0

    font.pixelSize: 16
    leftPadding: iconName ? 48 : 16
    rightPadding: trailingRow.width + 16
    topPadding: 26
    bottomPadding: 10
    implicitHeight: 58
    color: Theme.onSurface
    selectionColor: Theme.primary
    selectedTextColor: Theme.onPrimary
    verticalAlignment: TextInput.AlignVCenter
    placeholderText: ""
    Accessible.name: label

    background: Rectangle {
        radius: 4
        color: Theme.field
        border.width: field.activeFocus ? 2 : 1
        border.color: field.activeFocus ? Theme.primary : Theme.outline
    }

    Icon {
        visible: field.iconName.length > 0
        name: field.iconName
        x: 12
        anchors.verticalCenter: parent.verticalCenter
    }

    Label {
        text: field.label
        x: field.leftPadding
        y: field._raised ? 8 : (field.height - height) / 2
        font.pixelSize: field._raised ? 12 : 16
        color: field.activeFocus ? Theme.primary : Theme.onSurfaceVariant
        Behavior on y { NumberAnimation { duration: 120 } }
        Behavior on font.pixelSize { NumberAnimation { duration: 120 } }
    }

    Row {
        id: trailingRow
        anchors.right: parent.right
        anchors.rightMargin: 4
        anchors.verticalCenter: parent.verticalCenter
    }
}
