import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Tolvane

// The history tab: past calls in the server's order, with direction, outcome and start time.
Item {
    id: view

    required property var controller

    Label {
        objectName: "noCalls"
        anchors.centerIn: parent
        visible: list.count === 0
        text: "No calls yet"
        font.pixelSize: 16
    }

    ListView {
        id: list

        objectName: "historyList"
        anchors.fill: parent
        // An empty history is a plain text, not a list: it offers no pull-to-refresh.
        visible: count > 0
        interactive: count > 0
        flickableDirection: Flickable.VerticalFlick
        boundsBehavior: Flickable.DragOverBounds
        model: view.controller?.history ?? []

        delegate: ItemDelegate {
            id: row

            required property var modelData
            required property int index
            readonly property bool outgoing: !!view.controller.user && modelData.callerId === view.controller.user.id
            readonly property bool answered: modelData.status === "answered"

            objectName: "historyRow"
            width: ListView.view.width
            // Rows are not actions: no press feedback.
            hoverEnabled: false
            focusPolicy: Qt.NoFocus
            background: null
            leftPadding: 16
            rightPadding: 16
            topPadding: 10
            bottomPadding: 10

            contentItem: RowLayout {
                spacing: 16

                Icon {
                    objectName: "directionIcon"
                    name: row.outgoing ? "call_made" : "call_received"
                    color: row.answered ? StatusColors.green : Theme.error
                }
                ColumnLayout {
                    Layout.fillWidth: true
                    spacing: 2

                    Label {
                        objectName: "partyName"
                        Layout.fillWidth: true
                        text: row.outgoing ? row.modelData.calleeName : row.modelData.callerName
                        font.pixelSize: 16
                        elide: Text.ElideRight
                    }
                    Label {
                        objectName: "callDetails"
                        Layout.fillWidth: true
                        text: row.modelData.status + " \u00B7 " + UiText.formatDate(row.modelData.startTime)
                        opacity: 0.75
                        elide: Text.ElideRight
                    }
                }
            }

            Rectangle {
                visible: row.index > 0
                anchors.top: parent.top
                width: parent.width
                height: 1
                color: "#2A303A"
            }
        }
    }

    PullToRefresh {
        objectName: "historyRefresh"
        flickable: list
        refresh: function () {
            return view.controller.refreshAllQml();
        }
    }
}
