/*
 * Builds one scripted address for a signed-in session. The signalling fake listens first, then a
 * combined front joins its port with the REST fake's, and every REST route the controller calls at
 * startup gets a canned reply. A UUID makes each rig's secure-store service name unique, and the
 * destructor removes the auth token from it. options() aims a controller at the front with short
 * socket timings and a generated sine source. signIn() then logs in and waits until the socket is
 * open and its refresh is applied.
 */
#include "session_rig.h"

#include "services/secure_store.h"
#include "task_runner.h"

#include <QTest>
#include <QUuid>

namespace tolvane::test {

using namespace std::chrono_literals;

SessionRig::SessionRig() {
    // Listening must come first: port() stays 0 until then, and the front needs the real port.
    signalling.listen();
    front = std::make_unique<CombinedServer>(http.port(), signalling.port());
    storeService = QStringLiteral("tolvane-test-") + QUuid::createUuid().toString(QUuid::WithoutBraces);
    http.setReply("POST", QStringLiteral("/api/auth/login"),
                  ScriptedReply::json(200, QJsonObject{{"token", "tok-1"}, {"user", userJson()}}));
    http.setReply("GET", QStringLiteral("/api/me"),
                  ScriptedReply::json(200, QJsonObject{{"user", userJson()}}));
    http.setReply("GET", QStringLiteral("/api/contacts"),
                  ScriptedReply::json(200, QJsonObject{{"contacts", contactsJson()}}));
    http.setReply("GET", QStringLiteral("/api/calls/history"),
                  ScriptedReply::json(200, QJsonObject{{"calls", QJsonArray{historyJson()}}}));
    http.setReply("GET", QStringLiteral("/api/config/ice"),
                  ScriptedReply::json(200, QJsonObject{{"iceServers", QJsonArray{}}}));
    http.setReply("POST", QStringLiteral("/api/auth/logout"), ScriptedReply::raw(200, {}));
    http.setReply("GET", QStringLiteral("/api/updates/latest"), ScriptedReply::json(200, QJsonObject{}));
}

SessionRig::~SessionRig() {
    // runTask blocks in a nested event loop until the store has removed the token key.
    runTask(SecureStore(storeService).remove(authTokenKey));
}

QJsonObject SessionRig::userJson(qint64 id, const QString& name) {
    QString display = name;
    // Only the first letter is raised, so alice becomes Alice.
    display[0] = display[0].toUpper();
    return {{"id", id}, {"username", name}, {"displayName", display}};
}

QJsonObject SessionRig::contactJson(qint64 id, const QString& name, const QString& presence,
                                    const QJsonValue& lastSeen) {
    QJsonObject contact = userJson(id, name);
    contact.insert("presence", presence);
    contact.insert("lastSeen", lastSeen);
    return contact;
}

QJsonObject SessionRig::historyJson() {
    return {{"id", "c1"},          {"callerId", 1},       {"callerName", "Alice"},
            {"calleeId", 2},       {"calleeName", "Bob"}, {"startTime", "2024-05-01T10:00:00Z"},
            {"status", "answered"}};
}

QJsonArray SessionRig::contactsJson() {
    return {contactJson(2, QStringLiteral("bob"), QStringLiteral("online")),
            contactJson(3, QStringLiteral("carol"), QStringLiteral("offline"),
                        QStringLiteral("2024-05-01T10:00:00Z"))};
}

AppController::Options SessionRig::options(std::chrono::milliseconds cleanupDelay) const {
    AppController::Options o;
    o.serverUrl = baseUrl();
    o.secureStoreService = storeService;
    o.api.connect = 20s;
    o.api.responseHead = 20s;
    o.socket.openLimit = 10s;
    o.socket.keepAlive = 60s;
    // Reconnect delays step through 50, 100 and 200 ms, which keeps reconnect cases within test
    // timeouts.
    o.socket.backoff = {50ms, 100ms, 200ms};
    o.cleanupDelay = cleanupDelay;
    // A live 440 Hz sine, one of the frequencies SinkMonitor's meter measures.
    o.media.sourceDescription = QStringLiteral("audiotestsrc is-live=true wave=sine volume=0.3 freq=440");
    // Played audio is discarded.
    o.media.playbackTap = [](const QByteArray&) {
    };
    o.media.addLoopbackAddress = true;
    return o;
}

void SessionRig::signIn(AppController& controller) {
    // The refresh before the socket opens sees no history yet, the one when it opens sees one call:
    // the history tells when the second has been applied.
    http.queueReply("GET", QStringLiteral("/api/calls/history"),
                    ScriptedReply::json(200, QJsonObject{{"calls", QJsonArray{}}}));
    // Initialising only when needed lets signIn follow a test that already initialised the
    // controller.
    if (!controller.initialized()) {
        runTask(controller.initialize());
    }
    QVERIFY(runTask(controller.login(QStringLiteral("alice"), QStringLiteral("pw"))));
    // Each wait allows up to 20 s: first for the one socket client, then for the history the
    // socket-open refresh brings.
    QTRY_COMPARE_WITH_TIMEOUT(signalling.openClients(), 1, 20000);
    QTRY_COMPARE_WITH_TIMEOUT(controller.history().size(), 1, 20000);
    QVERIFY(controller.socketConnected());
}

} // namespace tolvane::test
