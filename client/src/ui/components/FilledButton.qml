import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import Tolvane

// A filled button with an optional icon before its label; while busy, a small progress ring
// stands in place of the icon, or of the label when there is no icon.
Button {
    id: button

    property string iconName
    property bool busy: false

    highlighted: true
    Material.accent: Theme.primary
    Material.elevation: 0

    // Material's own fill vanishes when disabled; a faint fill keeps the button's shape readable.
    background: Rectangle {
        implicitWidth: 64
        implicitHeight: 36
        radius: 2
        color: !button.enabled ? Qt.rgba(1, 1, 1, 0.12) : button.down ? Qt.darker(Theme.primary, 1.15) : button.hovered ? Qt.lighter(Theme.primary, 1.06) : Theme.primary
    }

    contentItem: Item {
        implicitWidth: row.implicitWidth
        implicitHeight: 24

        Row {
            id: row

            anchors.centerIn: parent
            spacing: 8

            Item {
                visible: button.iconName.length > 0 || button.busy
                width: 18
                height: 18
                anchors.verticalCenter: parent.verticalCenter

                Icon {
                    anchors.centerIn: parent
                    visible: !button.busy
                    name: button.iconName
                    size: 18
                    color: label.color
                }
                ProgressRing {
                    objectName: "progress"
                    anchors.fill: parent
                    visible: button.busy
                    color: Theme.onSurfaceVariant
                }
            }
            Label {
                id: label

                visible: !button.busy || button.iconName.length > 0
                text: button.text
                font.weight: Font.Medium
                color: button.enabled ? Theme.onPrimary : Theme.onSurfaceVariant
                anchors.verticalCenter: parent.verticalCenter
            }
        }
    }
}
