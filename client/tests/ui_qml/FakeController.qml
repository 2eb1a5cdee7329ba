import QtQuick
import Tolvane

// Stands in for the controller: the same state and QML operations, recording every call. Asynchronous
// operations return a task whose continuation the test completes with resolve().
QtObject {
    id: fake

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
    property var call: undefined
    property var update: undefined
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

    function startCallQml(contact) {
        record("startCall", contact);
        return task("startCall");
    }
    function answerCallQml() {
        record("answerCall");
        return task("answerCall");
    }
    function declineCallQml() {
        record("declineCall");
        return task("declineCall");
    }
    function endCallQml() {
        record("endCall");
        return task("endCall");
    }
    function toggleMuteQml() {
        record("toggleMute");
        return task("toggleMute");
    }
    function audioOutputsQml() {
        record("audioOutputs");
        return task("audioOutputs");
    }
    function selectAudioOutputQml(deviceId) {
        record("selectAudioOutput", deviceId);
        return task("selectAudioOutput");
    }
    function refreshAllQml() {
        record("refreshAll");
        return task("refreshAll");
    }
    function logoutQml() {
        record("logout");
        return task("logout");
    }
    function addContactByPhoneQml(phone) {
        record("addContactByPhone", phone);
        return task("addContactByPhone");
    }
    function checkForUpdatesQml() {
        record("checkForUpdates");
        checkingForUpdates = true;
        return task("checkForUpdates");
    }
    function downloadUpdateQml(update) {
        record("downloadUpdate", update);
        return task("downloadUpdate");
    }
}
