import QtQuick
import QtQuick.Controls
import QtTest
import Tolvane

TestCase {
    id: test

    name: "CallScreen"
    when: windowShown
    width: 800
    height: 600

    Component {
        id: fakeComponent

        FakeController {
        }
    }
    Component {
        id: screenComponent

        CallScreen {
        }
    }

    function callInfo(phase, outgoing, connectedAt) {
        return {
            "callId": "c1",
            "contact": {
                "id": 2,
                "username": "bob",
                "displayName": "bob stone",
                "presence": Presence.Busy
            },
            "phase": phase,
            "outgoing": outgoing,
            "connectedAt": connectedAt === undefined ? new Date(NaN) : connectedAt
        };
    }

    function createScreen(call) {
        const controller = createTemporaryObject(fakeComponent, test, {
                "call": call
            });
        return createTemporaryObject(screenComponent, test.parent, {
                "controller": controller,
                "width": 800,
                "height": 600
            });
    }

    function visibleButtons(screen) {
        return ["declineButton", "answerButton", "muteButton", "endButton"].filter(name => findChild(screen, name).visible);
    }

    function status(screen) {
        return findChild(screen, "callStatus").text;
    }

    function test_phases_data() {
        return [{
                "tag": "incoming ringing",
                "phase": CallPhase.Ringing,
                "outgoing": false,
                "status": "Incoming call",
                "buttons": ["declineButton", "answerButton"]
            }, {
                "tag": "incoming connecting",
                "phase": CallPhase.Connecting,
                "outgoing": false,
                "status": "Connecting\u2026",
                "buttons": ["muteButton", "endButton"]
            }, {
                "tag": "outgoing calling",
                "phase": CallPhase.Calling,
                "outgoing": true,
                "status": "Calling\u2026",
                "buttons": ["muteButton", "endButton"]
            }, {
                "tag": "outgoing ringing is not answerable",
                "phase": CallPhase.Ringing,
                "outgoing": true,
                "status": "Incoming call",
                "buttons": ["muteButton", "endButton"]
            }, {
                "tag": "ended incoming",
                "phase": CallPhase.Ended,
                "outgoing": false,
                "status": "Call ended",
                "buttons": ["muteButton", "endButton"]
            }, {
                "tag": "rejected",
                "phase": CallPhase.Rejected,
                "outgoing": true,
                "status": "Call rejected",
                "buttons": ["muteButton", "endButton"]
            }, {
                "tag": "busy",
                "phase": CallPhase.Busy,
                "outgoing": true,
                "status": "User busy",
                "buttons": ["muteButton", "endButton"]
            }];
    }

    function test_phases(data) {
        const screen = createScreen(callInfo(data.phase, data.outgoing));
        compare(status(screen), data.status);
        compare(visibleButtons(screen), data.buttons);
        compare(findChild(screen, "callName").text, "bob stone");
        compare(findChild(screen, "callAvatar").initial, "B");
        compare(findChild(screen, "callAvatar").width, 124);
        verify(!findChild(screen, "outputChooser").visible);
        compare(screen.controller.count("audioOutputs"), 0);
    }

    function test_buttonsStartOperations() {
        const declining = createScreen(callInfo(CallPhase.Ringing, false));
        mouseClick(findChild(findChild(declining, "declineButton"), "roundButton"));
        compare(declining.controller.count("declineCall"), 1);
        compare(declining.controller.count("answerCall"), 0);
        declining.destroy();
        // A second click in the same spot soon after would be a double click.
        wait(Qt.styleHints.mouseDoubleClickInterval + 50);
        const screen = createScreen(callInfo(CallPhase.Ringing, false));
        mouseClick(findChild(findChild(screen, "answerButton"), "roundButton"));
        compare(screen.controller.count("answerCall"), 1);
        compare(screen.controller.count("declineCall"), 0);
        screen.controller.call = callInfo(CallPhase.Connecting, false);
        compare(status(screen), "Connecting\u2026");
        compare(visibleButtons(screen), ["muteButton", "endButton"]);
        const mute = findChild(screen, "muteButton");
        wait(Qt.styleHints.mouseDoubleClickInterval + 50);
        compare(mute.color, StatusColors.callControl);
        compare(mute.iconName, "mic");
        mouseClick(findChild(mute, "roundButton"));
        compare(screen.controller.count("toggleMute"), 1);
        screen.controller.muted = true;
        compare(mute.color, StatusColors.blueGrey);
        compare(mute.iconName, "mic_off");
        compare(mute.text, "Mute");
        wait(Qt.styleHints.mouseDoubleClickInterval + 50);
        mouseClick(findChild(findChild(screen, "endButton"), "roundButton"));
        compare(screen.controller.count("endCall"), 1);
        compare(findChild(findChild(screen, "endButton"), "roundButton").width, 66);
    }

    function test_elapsedTimeAdvances() {
        const connectedAt = new Date(Date.now() - 59 * 1000 - 500);
        const screen = createScreen(callInfo(CallPhase.Connected, true, connectedAt));
        const timer = findChild(screen, "redrawTimer");
        compare(timer.interval, 1000);
        verify(timer.running && timer.repeat);
        verify(["00:59", "01:00"].includes(status(screen)), status(screen));
        tryVerify(() => status(screen) === "01:00" || status(screen) === "01:01", 3000);
        screen.controller.call = callInfo(CallPhase.Connected, true, undefined);
        compare(status(screen), "Connected");
    }

    function test_outputChooser() {
        const screen = createScreen(callInfo(CallPhase.Connected, true, new Date()));
        const chooser = findChild(screen, "outputChooser");
        compare(screen.controller.count("audioOutputs"), 1);
        // Nothing until a first list has arrived.
        verify(!chooser.visible);
        screen.controller.resolve("audioOutputs", [{
                    "deviceId": "a",
                    "label": "Speakers",
                    "kind": "audiooutput"
                }, {
                    "deviceId": "b",
                    "label": "Headset",
                    "kind": "audiooutput"
                }]);
        verify(chooser.visible);
        compare(chooser.count, 2);
        compare(chooser.displayText, "");
        // Each redraw asks again; the last list stays while the request is outstanding.
        tryVerify(() => screen.controller.outstanding("audioOutputs") > 0, 3000);
        verify(chooser.visible);
        compare(chooser.count, 2);
        chooser.activated(1);
        compare(screen.controller.last("selectAudioOutput"), "b");
        compare(chooser.currentIndex, -1);
        compare(chooser.displayText, "");
        // An empty answer (no device, or a failed request) hides the chooser.
        while (screen.controller.outstanding("audioOutputs") > 0)
            screen.controller.resolve("audioOutputs", []);
        verify(!chooser.visible);
        // Leaving the connected phase hides it for good, even if a late list arrives.
        tryVerify(() => screen.controller.outstanding("audioOutputs") > 0, 3000);
        screen.controller.call = callInfo(CallPhase.Ended, true, new Date());
        while (screen.controller.outstanding("audioOutputs") > 0)
            screen.controller.resolve("audioOutputs", [{
                        "deviceId": "a",
                        "label": "Speakers",
                        "kind": "audiooutput"
                    }]);
        verify(!chooser.visible);
        compare(status(screen), "Call ended");
    }
}
