// The session controller against a scripted HTTP server and the real secure store of the test
// session (gnome-keyring).
#include "app/app_controller.h"
#include "fake_call_server.h"
#include "models/json.h"
#include "task_runner.h"

#include <QJsonDocument>
#include <QSignalSpy>
#include <QStandardPaths>
#include <QTcpServer>
#include <QTest>
#include <QUuid>

#include <memory>

using namespace tolvane;
using namespace tolvane::test;
using namespace std::chrono_literals;
using namespace Qt::StringLiterals;

namespace {

// The tests script the fake server with these paths, and filter its recorded requests by them.
const QString loginPath = u"/api/auth/login"_s;
const QString logoutPath = u"/api/auth/logout"_s;
const QString mePath = u"/api/me"_s;
const QString contactsPath = u"/api/contacts"_s;
const QString historyPath = u"/api/calls/history"_s;

// The user that both login and me return; startupRestoresStoredSession checks its username
// "alice".
QJsonObject userJson() {
    return {{"id", 1}, {"username", "alice"}, {"displayName", "Alice A."}};
}

// The username is the lowercased display name, so contactJson(2, "Bob") gives username "bob".
QJsonObject contactJson(qint64 id, const QString& name) {
    return {{"id", id}, {"username", name.toLower()}, {"displayName", name}, {"presence", "online"}};
}

// One answered call from user 1 to user 2; the tests only count history entries and never read
// their fields.
QJsonObject historyJson() {
    return {{"id", "c1"},          {"callerId", 1},       {"callerName", "Alice A."},
            {"calleeId", 2},       {"calleeName", "Bob"}, {"startTime", "2024-05-01T10:00:00Z"},
            {"status", "answered"}};
}

// A server that knows alice's session: login, me, contacts and history answer.
void scriptSession(FakeCallServer& server) {
    // Login hands out the token "tok-1", which later tests expect in the secure store and in the
    // Authorization header of the logout request.
    server.setReply("POST", loginPath,
                    ScriptedReply::json(200, QJsonObject{{"token", "tok-1"}, {"user", userJson()}}));
    server.setReply("GET", mePath, ScriptedReply::json(200, QJsonObject{{"user", userJson()}}));
    server.setReply("GET", contactsPath,
                    ScriptedReply::json(200, QJsonObject{{"contacts", QJsonArray{contactJson(2, "Bob")}}}));
    server.setReply("GET", historyPath,
                    ScriptedReply::json(200, QJsonObject{{"calls", QJsonArray{historyJson()}}}));
    // Logout answers 200 with an empty body; the tests only check that the request was sent.
    server.setReply("POST", logoutPath, ScriptedReply::raw(200, {}));
}

// An address where nothing listens: the port of a server that has just closed.
QString deadServerUrl() {
    // Listening without a port lets the system pick a free one, which is read before the probe
    // closes.
    QTcpServer probe;
    probe.listen(QHostAddress::LocalHost);
    const quint16 port = probe.serverPort();
    probe.close();
    return u"http://127.0.0.1:%1"_s.arg(port);
}

// A body that is not a JSON object gives an empty object, so value() then returns an undefined
// value and toString() gives an empty string.
QJsonObject bodyOf(const RecordedRequest& request) {
    return QJsonDocument::fromJson(request.body).object();
}

// Keeps the order in which the server recorded the requests.
QStringList pathsOf(const QList<RecordedRequest>& requests) {
    QStringList paths;
    for (const auto& r : requests) {
        paths << r.path;
    }
    return paths;
}

// What a screen would see on each change notification.
struct Seen {
    // The controller state as it is read inside a changed handler, not after the operation has
    // ended.
    bool signingIn;
    bool signedIn;
    QString message;
};

} // namespace

class TestController : public QObject {
    Q_OBJECT

    QString _service;

    // The connect limit is fixed at 20s; head bounds the wait for response headers, and the
    // held-reply case passes 300ms so that it fails quickly.
    AppController::Options options(const QString& url, std::chrono::milliseconds head = 20s) const {
        AppController::Options o;
        o.serverUrl = url;
        o.secureStoreService = _service;
        o.api.connect = 20s;
        o.api.responseHead = head;
        return o;
    }

    // Uses the same per-test service name that options() gives the controller, so a test can seed
    // or inspect the controller's token directly.
    SecureStore store() const { return SecureStore(_service); }

    static std::shared_ptr<QList<Seen>> watch(AppController& controller) {
        auto seen = std::make_shared<QList<Seen>>();
        QObject::connect(&controller, &AppController::changed, &controller, [seen, c = &controller] {
            seen->append({c->signingIn(), c->signedIn(), c->message().value_or(u"<none>"_s)});
        });
        return seen;
    }

    // Start-up and the update check that it starts without waiting have both ended.
    static void startUp(AppController& controller) {
        runTask(controller.initialize());
        // Waiting up to 20s keeps the two update-check notifications out of the spies and watchers
        // that a test attaches afterwards.
        QTRY_VERIFY_WITH_TIMEOUT(!controller.checkingForUpdates(), 20000);
    }

    // A controller that has started up without a stored session and then signed in.
    void signIn(AppController& controller) {
        startUp(controller);
        // Relies on scriptSession, which makes login return a token and a user.
        QVERIFY(runTask(controller.login(u"alice"_s, u"pw"_s)));
        QVERIFY(controller.signedIn());
    }

private Q_SLOTS:
    // Keeps QStandardPaths-based files apart from the user's real locations during the run.
    void initTestCase() { QStandardPaths::setTestModeEnabled(true); }

    void init() {
        // An entry of its own per test: nothing leaks from one test into the next.
        _service = u"tolvane-test-"_s + QUuid::createUuid().toString(QUuid::WithoutBraces);
    }

    // Removes only the token entry of this test's service, so no stored session is left behind.
    void cleanup() { runTask(store().remove(authTokenKey)); }

    void startupWithoutStoredToken() {
        FakeCallServer server;
        scriptSession(server);
        AppController controller(options(server.baseUrl()));
        QSignalSpy changed(&controller, &AppController::changed);

        // initialize is awaited, but the update check it starts may still be running when the task
        // returns.
        runTask(controller.initialize());

        QVERIFY(controller.initialized());
        QCOMPARE(controller.serverUrl(), server.baseUrl());
        QVERIFY(!controller.signedIn());
        QCOMPARE(controller.message(), std::nullopt);
        // Start-up ends with one notification; the update check it starts adds its own two.
        QTRY_VERIFY_WITH_TIMEOUT(!controller.checkingForUpdates(), 20000);
        // One notification from start-up and two from the update check, counted only once that
        // check has ended.
        QCOMPARE(changed.count(), 3);
        // Only the update check goes out; nothing about a session.
        for (const QString& path : pathsOf(server.requests())) {
            QCOMPARE(path, u"/api/updates/latest"_s);
        }
    }

    void startupRestoresStoredSession() {
        FakeCallServer server;
        scriptSession(server);
        // The token is written before the controller exists, so initialize finds it and restores
        // the session.
        runTask(store().write(authTokenKey, u"stored-token"_s));
        AppController controller(options(server.baseUrl()));

        runTask(controller.initialize());

        QVERIFY(controller.initialized());
        QVERIFY(controller.signedIn());
        QCOMPARE(controller.user()->username, u"alice"_s);
        QCOMPARE(controller.contacts().size(), 1);
        QCOMPARE(controller.history().size(), 1);
        const auto me = server.requests(mePath);
        QCOMPARE(me.size(), 1);
        // The header is looked up by its lowercase name; the stored token is sent as a Bearer
        // credential.
        QCOMPARE(me.first().header("authorization"), std::optional<QByteArray>("Bearer stored-token"));
    }

    void startupWithRejectedToken() {
        FakeCallServer server;
        scriptSession(server);
        // Only me is refused; login, contacts and history stay scripted but must not be used.
        server.setReply("GET", mePath, ScriptedReply::json(401, QJsonObject{{"error", "Invalid token"}}));
        runTask(store().write(authTokenKey, u"old-token"_s));

        {
            AppController controller(options(server.baseUrl()));
            runTask(controller.initialize());
            QVERIFY(controller.initialized());
            // A 401 counts as an ended session: the token is dropped from memory and from the
            // store, no message is set, and contacts are never fetched.
            QCOMPARE(controller.token(), std::nullopt);
            QVERIFY(!controller.signedIn());
            QCOMPARE(controller.message(), std::nullopt);
            QCOMPARE(runTask(store().read(authTokenKey)), std::nullopt);
            QVERIFY(server.requests(contactsPath).isEmpty());
        }

        // The next start does not ask the server about a session at all.
        AppController next(options(server.baseUrl()));
        runTask(next.initialize());
        QCOMPARE(server.requests(mePath).size(), 1);
    }

    void startupRestoreFails_data() {
        QTest::addColumn<QString>("failure");
        QTest::addColumn<QString>("expectedMessage");
        // "down" targets a closed port, "hold" never answers, "503" carries an error text that
        // should pass through, and "500" has no body, which should give the generic text.
        QTest::newRow("server down") << u"down"_s << u"Server unavailable"_s;
        QTest::newRow("no response head") << u"hold"_s << u"Server unavailable"_s;
        QTest::newRow("server error text") << u"503"_s << u"Maintenance until noon"_s;
        QTest::newRow("server error, no text") << u"500"_s << u"Server error"_s;
    }

    void startupRestoreFails() {
        QFETCH(QString, failure);
        QFETCH(QString, expectedMessage);
        FakeCallServer server;
        if (failure == u"hold") {
            server.setReply("GET", mePath, ScriptedReply::holding());
        } else if (failure == u"503") {
            server.setReply("GET", mePath,
                            ScriptedReply::json(503, QJsonObject{{"error", "Maintenance until noon"}}));
        } else if (failure == u"500") {
            server.setReply("GET", mePath, ScriptedReply::raw(500, {}));
        }
        // In the "down" case the fake server is still constructed but never reached.
        const QString url = failure == u"down" ? deadServerUrl() : server.baseUrl();
        runTask(store().write(authTokenKey, u"kept-token"_s));
        // With a 300ms header limit, the held me request fails quickly and counts as an
        // unavailable server.
        AppController controller(options(url, failure == u"hold" ? 300ms : 20s));

        runTask(controller.initialize());

        QVERIFY(controller.initialized());
        QVERIFY(!controller.signedIn());
        QCOMPARE(controller.message(), std::optional<QString>(expectedMessage));
        // Unlike a 401, these failures keep the token in memory and in the store, so a later start
        // can try again.
        QCOMPARE(controller.token(), std::optional<QString>(u"kept-token"_s));
        QCOMPARE(runTask(store().read(authTokenKey)), std::optional<QString>(u"kept-token"_s));
    }

    void startupWithMalformedUserStillFinishes() {
        FakeCallServer server;
        // user is a string rather than an object, so the reply cannot be read as a user.
        server.setReply("GET", mePath, ScriptedReply::json(200, QJsonObject{{"user", "alice"}}));
        runTask(store().write(authTokenKey, u"tok"_s));
        AppController controller(options(server.baseUrl()));

        runTask(controller.initialize());

        // The malformed reply still lets start-up finish, with no session and no message shown.
        QVERIFY(controller.initialized());
        QVERIFY(!controller.signedIn());
        QCOMPARE(controller.message(), std::nullopt);
    }

    void loginTrimsUsernameButNotPassword() {
        FakeCallServer server;
        scriptSession(server);
        AppController controller(options(server.baseUrl()));
        startUp(controller);
        const auto seen = watch(controller);

        // Leading spaces and tabs and trailing spaces go around the username; the password carries
        // spaces of its own.
        QVERIFY(runTask(controller.login(u" \talice  "_s, u"  secret pw "_s)));

        const auto logins = server.requests(loginPath);
        QCOMPARE(logins.size(), 1);
        QCOMPARE(bodyOf(logins.first()).value("username").toString(), u"alice"_s);
        QCOMPARE(bodyOf(logins.first()).value("password").toString(), u"  secret pw "_s);
        QVERIFY(!controller.signingIn());
        QVERIFY(controller.signedIn());
        QCOMPARE(controller.token(), std::optional<QString>(u"tok-1"_s));
        QCOMPARE(controller.contacts().first().displayName, u"Bob"_s);
        QCOMPARE(runTask(store().read(authTokenKey)), std::optional<QString>(u"tok-1"_s));
        // The first notification shows the sign-in in progress; the session is visible while
        // signingIn is still true, and the last one ends it.
        QVERIFY(seen->size() >= 2);
        QCOMPARE(seen->first().signingIn, true);
        QCOMPARE(seen->first().signedIn, false);
        QVERIFY(seen->at(1).signingIn && seen->at(1).signedIn);
        QCOMPARE(seen->last().signingIn, false);
        QCOMPARE(seen->last().signedIn, true);
    }

    void loginRefused_data() {
        QTest::addColumn<QString>("failure");
        QTest::addColumn<QString>("expectedMessage");
        QTest::newRow("wrong password") << u"401"_s << u"Invalid username or password"_s;
        QTest::newRow("throttled") << u"429"_s << u"Too many attempts, try again later"_s;
        QTest::newRow("server down") << u"down"_s << u"Server unavailable"_s;
    }

    void loginRefused() {
        QFETCH(QString, failure);
        QFETCH(QString, expectedMessage);
        FakeCallServer server;
        scriptSession(server);
        // "down" scripts nothing, because the controller points at deadServerUrl and never reaches
        // this server.
        if (failure == u"401") {
            server.setReply("POST", loginPath,
                            ScriptedReply::json(401, QJsonObject{{"error", "Invalid username or password"}}));
        } else if (failure == u"429") {
            server.setReply(
                "POST", loginPath,
                ScriptedReply::json(429, QJsonObject{{"error", "Too many attempts, try again later"}}));
        }
        AppController controller(options(failure == u"down" ? deadServerUrl() : server.baseUrl()));
        startUp(controller);

        const auto seen = watch(controller);
        // A refused login ends the task with false rather than throwing.
        QVERIFY(!runTask(controller.login(u"alice"_s, u"wrong"_s)));
        QCOMPARE(controller.message(), std::optional<QString>(expectedMessage));
        QVERIFY(!controller.signingIn());
        QVERIFY(!controller.signedIn());
        // A failed login stores no token.
        QCOMPARE(runTask(store().read(authTokenKey)), std::nullopt);

        // A second attempt clears the old message before it sends anything.
        QVERIFY(!runTask(controller.login(u"alice"_s, u"wrong again"_s)));
        // Each attempt notifies twice, once on start and once on end, so index 2 is the start of
        // the second attempt, with the message cleared and signingIn true.
        QCOMPARE(seen->size(), 4);
        QCOMPARE(seen->at(2).message, u"<none>"_s);
        QCOMPARE(seen->at(2).signingIn, true);
        QCOMPARE(seen->at(3).message, expectedMessage);
    }

    void loginWithMalformedReplyPassesFailureOn() {
        FakeCallServer server;
        scriptSession(server);
        // The reply has a user but no token.
        server.setReply("POST", loginPath, ScriptedReply::json(200, QJsonObject{{"user", userJson()}}));
        AppController controller(options(server.baseUrl()));
        runTask(controller.initialize());

        // The malformed reply is thrown out of the login task as MalformedDataError, yet signingIn
        // is reset and no message is set.
        QVERIFY_THROWS_EXCEPTION(MalformedDataError, runTask(controller.login(u"alice"_s, u"pw"_s)));
        QVERIFY(!controller.signingIn());
        QCOMPARE(controller.message(), std::nullopt);
    }

    void logout_data() {
        QTest::addColumn<bool>("serverUp");
        QTest::newRow("server reachable") << true;
        QTest::newRow("server down") << false;
    }

    void logout() {
        QFETCH(bool, serverUp);
        // Held by a pointer so that the server can be destroyed after sign-in.
        auto server = std::make_unique<FakeCallServer>();
        scriptSession(*server);
        AppController controller(options(server->baseUrl()));
        signIn(controller);
        if (!serverUp) {
            // Destroying the server closes its port, so the logout request cannot reach it.
            server.reset();
        }

        QSignalSpy changed(&controller, &AppController::changed);
        runTask(controller.logout());

        // Local state is cleared whether or not the server answered the logout.
        QVERIFY(!controller.signedIn());
        QCOMPARE(controller.token(), std::nullopt);
        QCOMPARE(controller.user(), std::nullopt);
        QVERIFY(controller.contacts().isEmpty());
        QVERIFY(controller.history().isEmpty());
        QVERIFY(!controller.socketConnected());
        // Logging out keeps the controller initialized.
        QVERIFY(controller.initialized());
        // The removal of the call and the closing of the socket notify before the last step does.
        QVERIFY(changed.count() >= 1);
        QCOMPARE(runTask(store().read(authTokenKey)), std::nullopt);
        // The logout request can only be checked while the server is alive; it carries the token
        // from login.
        if (serverUp) {
            const auto logouts = server->requests(logoutPath);
            QCOMPARE(logouts.size(), 1);
            QCOMPARE(logouts.first().header("authorization"), std::optional<QByteArray>("Bearer tok-1"));
        }
    }

    void logoutKeepsLastMessage() {
        FakeCallServer server;
        scriptSession(server);
        AppController controller(options(server.baseUrl()));
        signIn(controller);
        // Contacts now fail while history still answers 200.
        server.setReply("GET", contactsPath,
                        ScriptedReply::json(500, QJsonObject{{"error", "Contacts unavailable"}}));
        runTask(controller.refreshAll());
        // The error text from the contacts reply becomes the controller message.
        QCOMPARE(controller.message(), std::optional<QString>(u"Contacts unavailable"_s));
        // A failed refresh keeps both lists.
        QCOMPARE(controller.contacts().size(), 1);
        QCOMPARE(controller.history().size(), 1);

        runTask(controller.logout());
        // Logout leaves the message from the failed refresh in place.
        QCOMPARE(controller.message(), std::optional<QString>(u"Contacts unavailable"_s));
    }

    void refreshForEndedSessionStoresNothing() {
        FakeCallServer server;
        scriptSession(server);
        AppController controller(options(server.baseUrl()));
        signIn(controller);
        server.setReply("GET", contactsPath, ScriptedReply::holding());
        server.setReply("GET", historyPath, ScriptedReply::holding());

        // The refresh is started but not awaited; its task is kept and finished later.
        auto refreshing = controller.refreshAll();
        // Two history requests means the one from sign-in plus the one from this refresh, so both
        // held requests are now in flight.
        QTRY_COMPARE_WITH_TIMEOUT(server.requests(historyPath).size(), 2, 20000);
        runTask(controller.logout());
        // The held requests now end, with data or with a failure (the network stack may send a
        // request again on a dropped connection); either way it belongs to a session that is gone.
        server.setReply(
            "GET", contactsPath,
            ScriptedReply::json(200, QJsonObject{{"contacts", QJsonArray{contactJson(2, "Bob")}}}));
        server.setReply("GET", historyPath, ScriptedReply::json(500, QJsonObject{{"error", "Late failure"}}));
        // Dropping the connections makes the held requests end, with the replies scripted just
        // above or with a network failure.
        server.dropConnections();
        // Only now is the refresh awaited, after the session it belonged to has ended.
        runTask(std::move(refreshing));

        // Neither the late failure message nor the late contact list is applied.
        QCOMPARE(controller.message(), std::nullopt);
        QVERIFY(controller.contacts().isEmpty());
    }

    void addContactByPhone_data() {
        QTest::addColumn<bool>("signedIn");
        QTest::addColumn<QString>("failure");
        QTest::addColumn<QString>("expected");
        // Without a session, the call returns authenticationRequiredText and sends no request.
        QTest::newRow("no session") << false << QString() << authenticationRequiredText;
        QTest::newRow("unknown phone") << true << u"404"_s << u"User not found"_s;
        QTest::newRow("added") << true << QString() << QString();
    }

    void addContactByPhone() {
        QFETCH(bool, signedIn);
        QFETCH(QString, failure);
        QFETCH(QString, expected);
        FakeCallServer server;
        scriptSession(server);
        AppController controller(options(server.baseUrl()));
        if (signedIn) {
            signIn(controller);
        } else {
            runTask(controller.initialize());
        }
        if (failure == u"404") {
            // Only the add request fails; the contact list keeps its scripted single entry.
            server.setReply("POST", contactsPath,
                            ScriptedReply::json(404, QJsonObject{{"error", "User not found"}}));
        } else {
            // A successful add is followed by a contact list that now holds Cy as well.
            server.setReply("POST", contactsPath,
                            ScriptedReply::json(201, QJsonObject{{"contact", contactJson(3, "Cy")}}));
            server.setReply(
                "GET", contactsPath,
                ScriptedReply::json(
                    200, QJsonObject{{"contacts", QJsonArray{contactJson(2, "Bob"), contactJson(3, "Cy")}}}));
        }
        // Taken after the optional sign-in: 1 with a session and 0 without.
        const int contactsBefore = controller.contacts().size();

        // The leading space checks that the phone number is sent as given.
        const auto result = runTask(controller.addContactByPhone(u" +49 170 1234567"_s));

        // A null expected string means success, which the call reports as nullopt.
        QCOMPARE(result, expected.isNull() ? std::nullopt : std::optional<QString>(expected));
        // Failures come back as the return value; the controller message stays empty in every
        // case.
        QCOMPARE(controller.message(), std::nullopt);
        QList<RecordedRequest> posts;
        for (const auto& r : server.requests(contactsPath)) {
            if (r.method == "POST") {
                posts << r;
            }
        }
        if (!signedIn) {
            QVERIFY(posts.isEmpty());
            return;
        }
        QCOMPARE(posts.size(), 1);
        // The phone number reaches the server untrimmed.
        QCOMPARE(bodyOf(posts.first()).value("phone").toString(), u" +49 170 1234567"_s);
        // After an add the list holds the two contacts that the server sends back, as the sign-in
        // one plus Cy; after a 404 it keeps its earlier size.
        QCOMPARE(controller.contacts().size(), failure.isEmpty() ? 2 : contactsBefore);
    }

    void disposedControllerNotifiesNobody() {
        FakeCallServer server;
        scriptSession(server);
        AppController controller(options(server.baseUrl()));
        startUp(controller);
        QSignalSpy changed(&controller, &AppController::changed);

        // After dispose the controller still works, but it no longer emits changed.
        controller.dispose();
        QVERIFY(runTask(controller.login(u"alice"_s, u"pw"_s)));

        QVERIFY(controller.signedIn());
        QCOMPARE(changed.count(), 0);
    }

    void destroyedWhileSigningIn() {
        FakeCallServer server;
        scriptSession(server);
        server.setReply("POST", loginPath, ScriptedReply::holding());
        // Held by a pointer so that the controller can be destroyed while login is pending.
        auto controller = std::make_unique<AppController>(options(server.baseUrl()));
        runTask(controller->initialize());
        auto signingIn = controller->login(u"alice"_s, u"pw"_s);
        // Waits until the login request has reached the server and is being held.
        QTRY_COMPARE_WITH_TIMEOUT(server.requests(loginPath).size(), 1, 20000);

        // The held request is only let go after the controller is gone, so the 401 reply arrives
        // with no controller left.
        controller.reset();
        server.setReply("POST", loginPath, ScriptedReply::json(401, QJsonObject{{"error", "Too late"}}));
        server.dropConnections();
        // The operation ends quietly instead of resuming into the destroyed controller.
        QVERIFY(!runTask(std::move(signingIn)));
    }
};

// Runs the tests under a QCoreApplication, with no GUI needed.
QTEST_GUILESS_MAIN(TestController)
#include "tst_controller.moc"
