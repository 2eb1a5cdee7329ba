import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Tolvane

// The signed-in screen: header, the three tabs, and a rail (wide) or bottom bar (narrow) to switch.
Page {
    id: home

    required property var controller
    // 0 Contacts, 1 History, 2 Settings.
    property int selectedTab: 0
    property int noticeDuration: 4000
    readonly property bool wide: width >= 720
    readonly property var destinations: [{
            "label": "Contacts",
            "icon": "group"
        }, {
            "label": "History",
            "icon": "history"
        }, {
            "label": "Settings",
            "icon": "settings"
        }]

    // The settings tab found a newer version; the root offers it.
    signal updateFound(var update)

    function openAddContact() {
        const dialog = addContactDialog.createObject(home, {
                "controller": home.controller
            });
        dialog.closed.connect(dialog.destroy);
        dialog.open();
        return dialog;
    }

    background: Rectangle {
        color: Theme.page
    }

    header: ToolBar {
        objectName: "header"
        // The same height whether or not the add-contact button is present.
        implicitHeight: 56

        background: Rectangle {
            color: Theme.page
        }

        RowLayout {
            anchors.fill: parent
            anchors.leftMargin: 16
            anchors.rightMargin: 16
            spacing: 8

            Label {
                text: "Tolvane"
                font.pixelSize: 22
                Layout.fillWidth: true
            }
            ToolButton {
                objectName: "addContactButton"
                visible: home.selectedTab === 0
                onClicked: home.openAddContact()
                ToolTip.visible: hovered
                ToolTip.text: "Add contact"
                contentItem: Icon {
                    name: "person_add"
                    color: "white"
                }
            }
            PresenceDot {
                objectName: "connectionDot"
                presence: home.controller?.socketConnected ? Presence.Online : Presence.Offline
            }
            Label {
                objectName: "connectionText"
                text: !!home.controller?.socketConnected ? "Online" : "Offline"
            }
        }
    }

    footer: TabBar {
        id: bottomBar

        objectName: "bottomBar"
        visible: !home.wide
        currentIndex: home.selectedTab
        position: TabBar.Footer

        Repeater {
            model: home.destinations

            TabButton {
                required property var modelData
                required property int index

                objectName: "bottomBar" + modelData.label
                checked: home.selectedTab === index
                onClicked: home.selectedTab = index
                contentItem: Column {
                    spacing: 2

                    Icon {
                        anchors.horizontalCenter: parent.horizontalCenter
                        name: modelData.icon
                        color: checked ? Theme.primary : Theme.onSurfaceVariant
                    }
                    Label {
                        anchors.horizontalCenter: parent.horizontalCenter
                        text: modelData.label
                        font.pixelSize: 12
                        color: checked ? Theme.primary : Theme.onSurfaceVariant
                    }
                }
            }
        }
    }

    RowLayout {
        anchors.fill: parent
        spacing: 0

        Column {
            objectName: "navigationRail"
            visible: home.wide
            Layout.preferredWidth: 88
            Layout.fillHeight: true
            topPadding: 12
            spacing: 12

            Repeater {
                model: home.destinations

                ItemDelegate {
                    id: railItem

                    required property var modelData
                    required property int index
                    readonly property bool selected: home.selectedTab === index

                    objectName: "rail" + modelData.label
                    width: 88
                    height: 64
                    onClicked: home.selectedTab = index
                    background: null
                    contentItem: Column {
                        spacing: 4

                        Rectangle {
                            anchors.horizontalCenter: parent.horizontalCenter
                            width: 56
                            height: 32
                            radius: 16
                            color: railItem.selected ? "#33428BF5" : "transparent"

                            Icon {
                                anchors.centerIn: parent
                                name: railItem.modelData.icon
                                color: railItem.selected ? Theme.primary : Theme.onSurfaceVariant
                            }
                        }
                        Label {
                            anchors.horizontalCenter: parent.horizontalCenter
                            text: railItem.modelData.label
                            font.pixelSize: 12
                            font.weight: railItem.selected ? Font.DemiBold : Font.Normal
                            color: railItem.selected ? Theme.primary : Theme.onSurfaceVariant
                        }
                    }
                }
            }
        }

        Rectangle {
            visible: home.wide
            Layout.preferredWidth: 1
            Layout.fillHeight: true
            color: "#2A303A"
        }

        Loader {
            id: tab

            objectName: "tab"
            Layout.fillWidth: true
            Layout.fillHeight: true
            active: !!home.controller
            sourceComponent: [contactsTab, historyTab, settingsTab][home.selectedTab]
        }
    }

    Component {
        id: contactsTab

        ContactsView {
            controller: home.controller
        }
    }
    Component {
        id: historyTab

        HistoryView {
            controller: home.controller
        }
    }
    Component {
        id: settingsTab

        SettingsView {
            controller: home.controller
            onLatestInstalled: notice.show("The latest version is installed")
            onUpdateFound: update => home.updateFound(update)
        }
    }
    Component {
        id: addContactDialog

        AddContactDialog {
        }
    }

    Notice {
        id: notice

        objectName: "notice"
        duration: home.noticeDuration
    }
}
