import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Tolvane

// The whole window during a call: who, the state or elapsed time, the call controls and, once
// connected, the choice of audio output.
Page {
    id: screen

    required property var controller
    readonly property var call: controller?.call ?? null
    readonly property bool incomingRinging: !!call && UiText.isIncomingRinging(call.phase, call.outgoing)
    readonly property bool connected: !!call && UiText.isConnected(call.phase)
    // Advanced by the redraw timer; the status line depends on it so the elapsed time moves.
    property int tick: 0
    // The last list of audio outputs received; kept while a newer request is outstanding.
    property var outputs: []

    function requestOutputs() {
        // Read from the call itself: this runs from the call's change, before dependent bindings.
        if (!call || !UiText.isConnected(call.phase))
            return;
        controller.audioOutputsQml().then(function (list) {
                try {
                    if (!screen.call || !UiText.isConnected(screen.call.phase))
                        return;
                    screen.outputs = list ? Array.from(list) : [];
                } catch (e)
                // The screen was taken down meanwhile.
                {
                }
            });
    }

    // Every change of the controller hands over a new call record: the screen redraws and asks again.
    onCallChanged: requestOutputs()
    onConnectedChanged: {
        if (!connected)
            outputs = [];
    }

    background: Rectangle {
        color: Theme.page
    }

    Timer {
        objectName: "redrawTimer"
        interval: 1000
        repeat: true
        running: true
        onTriggered: {
            screen.tick++;
            screen.requestOutputs();
        }
    }

    ColumnLayout {
        anchors.centerIn: parent
        width: Math.min(520, parent.width - 48)
        spacing: 16

        Avatar {
            objectName: "callAvatar"
            Layout.alignment: Qt.AlignHCenter
            name: screen.call ? screen.call.contact.displayName : ""
            radiusSize: 62
        }
        Label {
            objectName: "callName"
            Layout.fillWidth: true
            horizontalAlignment: Text.AlignHCenter
            text: screen.call ? screen.call.contact.displayName : ""
            font.pixelSize: 32
            wrapMode: Text.Wrap
        }
        Label {
            objectName: "callStatus"
            Layout.fillWidth: true
            horizontalAlignment: Text.AlignHCenter
            text: screen.tick >= 0 && screen.call ? UiText.callStatus(screen.call.phase, screen.call.connectedAt) : ""
            font.pixelSize: 20
            opacity: 0.85
        }
        Item {
            Layout.preferredHeight: 16
        }
        Flow {
            objectName: "callButtons"
            Layout.alignment: Qt.AlignHCenter
            Layout.maximumWidth: parent.width
            // Two 66 px buttons and the gap; narrower windows wrap the second button.
            Layout.preferredWidth: Math.min(parent.width, 2 * 66 + spacing)
            spacing: 48

            RoundCallButton {
                objectName: "declineButton"
                visible: screen.incomingRinging
                iconName: "call_end"
                text: "Decline"
                color: StatusColors.red
                onClicked: screen.controller.declineCallQml()
            }
            RoundCallButton {
                objectName: "answerButton"
                visible: screen.incomingRinging
                iconName: "call"
                text: "Answer"
                color: StatusColors.green
                onClicked: screen.controller.answerCallQml()
            }
            RoundCallButton {
                objectName: "muteButton"
                visible: !screen.incomingRinging
                iconName: !!screen.controller?.muted ? "mic_off" : "mic"
                text: "Mute"
                color: !!screen.controller?.muted ? StatusColors.blueGrey : StatusColors.callControl
                onClicked: screen.controller.toggleMuteQml()
            }
            RoundCallButton {
                objectName: "endButton"
                visible: !screen.incomingRinging
                iconName: "call_end"
                text: "End"
                color: StatusColors.red
                onClicked: screen.controller.endCallQml()
            }
        }
        ComboBox {
            id: chooser

            objectName: "outputChooser"
            Layout.alignment: Qt.AlignHCenter
            Layout.preferredWidth: Math.min(parent.width, 360)
            Layout.topMargin: 16
            visible: screen.connected && screen.outputs.length > 0
            model: screen.outputs
            textRole: "label"
            valueRole: "deviceId"
            // The chooser names no current device: a choice is an action, not a setting shown here.
            currentIndex: -1
            displayText: ""
            // Only a speaker icon marks what the list is for.
            contentItem: Item {
                implicitHeight: 40

                Icon {
                    x: 12
                    anchors.verticalCenter: parent.verticalCenter
                    name: "volume_up"
                    size: 20
                }
            }
            onActivated: index => {
                const device = screen.outputs[index];
                currentIndex = -1;
                if (device)
                    screen.controller.selectAudioOutputQml(device.deviceId);
            }
        }
    }
}
