import QtQuick

// Stands in for the controller: the same state and operations, recording every call. Asynchronous
// operations return a task whose continuation the test completes with resolve().
QtObject {
    id: fake

    // Presence and call phase as QML reads the enumerations.
    readonly property int online: 0
    readonly property int offline: 1
    readonly property int busy: 2
    readonly property var phase: ({
            "idle": 0,
            "calling": 1,
            "ringing": 2,
            "connecting": 3,
            "connected": 4,
            "ending": 5,
            "ended": 6,
            "rejected": 7,
            "cancelled": 8,
            "failed": 9,
            "busy": 10
        })

    property bool initialized: true
    property bool signingIn: false
    property bool socketConnected: true
    property string serverUrl: "http://127.0.0.1:1"
    property var user: ({
            "id": 7,
            "username": "ann.lee",
            "displayName": "Ann Lee"
        })
    property var contacts: []
    property var history: []
    property var call: null
    property var update: null
    property bool checkingForUpdates: false
    property bool muted: false
    property string message: ""

    property var log: []
    property var pending: []

    signal changed

    function record(name, argument) {
        log.push({
                "name": name,
                "argument": argument
            });
    }
    function count(name) {
        return log.filter(entry => entry.name === name).length;
    }
    function last(name) {
        const entries = log.filter(entry => entry.name === name);
        return entries.length ? entries[entries.length - 1].argument : undefined;
    }
    function task(name) {
        return {
            "then": function (continuation) {
                fake.pending.push({
                        "name": name,
                        "continuation": continuation
                    });
            }
        };
    }
    function outstanding(name) {
        return pending.filter(entry => entry.name === name).length;
    }
    // Completes the oldest outstanding task of that operation.
    function resolve(name, value) {
        const index = pending.findIndex(entry => entry.name === name);
        if (index < 0)
            throw new Error("no outstanding " + name);
        const entry = pending.splice(index, 1)[0];
        entry.continuation(value);
    }

    function startCall(contact) {
        record("startCall", contact);
        return task("startCall");
    }
    function answerCall() {
        record("answerCall");
        return task("answerCall");
    }
    function declineCall() {
        record("declineCall");
        return task("declineCall");
    }
    function endCall() {
        record("endCall");
        return task("endCall");
    }
    function toggleMute() {
        record("toggleMute");
        return task("toggleMute");
    }
    function audioOutputs() {
        record("audioOutputs");
        return task("audioOutputs");
    }
    function selectAudioOutput(deviceId) {
        record("selectAudioOutput", deviceId);
        return task("selectAudioOutput");
    }
    function refreshAll() {
        record("refreshAll");
        return task("refreshAll");
    }
    function logout() {
        record("logout");
        return task("logout");
    }
    function addContactByPhone(phone) {
        record("addContactByPhone", phone);
        return task("addContactByPhone");
    }
    function checkForUpdates() {
        record("checkForUpdates");
        checkingForUpdates = true;
        return task("checkForUpdates");
    }
    function downloadUpdate(update) {
        record("downloadUpdate", update);
        return task("downloadUpdate");
    }
}
