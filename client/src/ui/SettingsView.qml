import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Tolvane

// The settings tab: who is signed in, the update check, the version and sign-out.
Item {
    id: view

    required property var controller
    readonly property string installed: "Tolvane " + UiText.appVersion

    // Nothing newer was found (or the check failed): the home screen shows the notice.
    signal latestInstalled
    // A newer version was found: the root offers it in the update dialog.
    signal updateFound(var update)

    function checkForUpdates() {
        if (controller.checkingForUpdates)
            return;
        controller.checkForUpdatesQml().then(function (update) {
                try {
                    // A view that was taken down while the check ran shows nothing.
                    if (!view.visible || view.Window.window === null)
                        return;
                } catch (e) {
                    return;
                }
                if (update && update.version)
                    view.updateFound(update);
                else
                    view.latestInstalled();
            });
    }

    component SettingsRow: ItemDelegate {
        id: settingsRow

        property string iconName
        property string title
        property string subtitle
        property alias trailing: trailingSlot.data

        Layout.fillWidth: true
        leftPadding: 8
        rightPadding: 8
        topPadding: 12
        bottomPadding: 12
        contentItem: RowLayout {
            spacing: 20

            Icon {
                name: settingsRow.iconName
                color: Theme.onSurfaceVariant
            }
            ColumnLayout {
                Layout.fillWidth: true
                spacing: 2

                Label {
                    objectName: "title"
                    Layout.fillWidth: true
                    text: settingsRow.title
                    font.pixelSize: 16
                    elide: Text.ElideRight
                }
                Label {
                    objectName: "subtitle"
                    Layout.fillWidth: true
                    text: settingsRow.subtitle
                    opacity: 0.75
                    elide: Text.ElideRight
                }
            }
            Item {
                id: trailingSlot

                implicitWidth: childrenRect.width
                implicitHeight: childrenRect.height
            }
        }
    }

    Flickable {
        anchors.fill: parent
        contentHeight: column.implicitHeight + 32
        boundsBehavior: Flickable.StopAtBounds
        ScrollBar.vertical: ScrollBar {
        }

        ColumnLayout {
            id: column

            x: 16
            y: 16
            width: parent.width - 32
            spacing: 0

            SettingsRow {
                objectName: "accountRow"
                iconName: "person"
                title: view.controller?.user?.displayName ?? ""
                subtitle: view.controller?.user ? "@" + view.controller.user.username : ""
                // Information only: no press feedback.
                hoverEnabled: false
                focusPolicy: Qt.NoFocus
                background: null
            }
            MenuSeparator {
                Layout.fillWidth: true
            }
            SettingsRow {
                objectName: "updateRow"
                iconName: "system_update"
                title: "Check for updates"
                subtitle: "Installed: " + view.installed
                enabled: !view.controller?.checkingForUpdates
                onClicked: view.checkForUpdates()
                trailing: [
                    Icon {
                        objectName: "updateArrow"
                        visible: !view.controller?.checkingForUpdates
                        name: "chevron_right"
                        color: Theme.onSurfaceVariant
                    },
                    ProgressRing {
                        objectName: "updateProgress"
                        visible: !!view.controller?.checkingForUpdates
                        width: 20
                        height: 20
                    }
                ]
            }
            SettingsRow {
                objectName: "aboutRow"
                iconName: "info_outline"
                title: "About"
                subtitle: view.installed
                // Information only: no press feedback.
                hoverEnabled: false
                focusPolicy: Qt.NoFocus
                background: null
            }
            Item {
                Layout.preferredHeight: 20
                Layout.fillWidth: true
            }
            Button {
                id: logoutButton

                objectName: "logoutButton"
                Layout.fillWidth: true
                flat: true
                onClicked: view.controller.logoutQml()
                contentItem: Item {
                    implicitHeight: logoutLabel.implicitHeight

                    Row {
                        anchors.centerIn: parent
                        spacing: 8

                        Icon {
                            name: "logout"
                            size: 18
                            color: Theme.primary
                        }
                        Label {
                            id: logoutLabel

                            text: "Logout"
                            color: Theme.primary
                            font.weight: Font.Medium
                            anchors.verticalCenter: parent.verticalCenter
                        }
                    }
                }
                background: Rectangle {
                    implicitHeight: 44
                    radius: 22
                    color: logoutButton.down ? "#1F428BF5" : "transparent"
                    border.color: "#5A6373"
                }
            }
        }
    }
}
