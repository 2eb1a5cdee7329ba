import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Tolvane

// The contacts tab: one card per contact with its presence and a Call button.
Item {
    id: view

    required property var controller

    ListView {
        id: list

        objectName: "contactsList"
        anchors.fill: parent
        topMargin: 12
        bottomMargin: 12
        spacing: 10
        // The list must be draggable even when short or empty, so that pulling it refreshes.
        flickableDirection: Flickable.VerticalFlick
        boundsBehavior: Flickable.DragOverBounds
        model: view.controller?.contacts ?? []

        header: Column {
            width: ListView.view.width
            visible: list.count === 0
            height: visible ? implicitHeight : 0

            Item {
                width: 1
                height: 180
            }
            Icon {
                anchors.horizontalCenter: parent.horizontalCenter
                name: "people_outline"
                size: 72
                color: "#8A93A3"
            }
            Item {
                width: 1
                height: 12
            }
            Label {
                objectName: "noContacts"
                anchors.horizontalCenter: parent.horizontalCenter
                text: "No contacts"
                font.pixelSize: 16
            }
        }

        delegate: Pane {
            id: card

            required property var modelData

            objectName: "contactCard"
            x: 12
            width: ListView.view.width - 24
            padding: 12
            background: Rectangle {
                radius: 12
                color: Theme.surface
            }

            RowLayout {
                anchors.fill: parent
                spacing: 16

                Avatar {
                    objectName: "avatar"
                    name: card.modelData.displayName
                    radiusSize: 24
                }
                ColumnLayout {
                    Layout.fillWidth: true
                    spacing: 4

                    Label {
                        Layout.fillWidth: true
                        text: card.modelData.displayName
                        font.pixelSize: 16
                        elide: Text.ElideRight
                    }
                    RowLayout {
                        spacing: 6

                        PresenceDot {
                            presence: card.modelData.presence
                        }
                        Label {
                            objectName: "presenceText"
                            text: UiText.presenceText(card.modelData.presence)
                            opacity: 0.75
                        }
                    }
                }
                FilledButton {
                    objectName: "callButton"
                    text: "Call"
                    iconName: "call"
                    enabled: UiText.isOnline(card.modelData.presence) && view.controller.socketConnected
                    onClicked: view.controller.startCallQml(card.modelData)
                }
            }
        }
    }

    PullToRefresh {
        objectName: "contactsRefresh"
        flickable: list
        refresh: function () {
            return view.controller.refreshAllQml();
        }
    }
}
