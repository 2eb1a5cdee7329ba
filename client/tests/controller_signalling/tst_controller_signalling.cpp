// The controller's signalling connection and message dispatch, against a scripted server (REST and
// signalling on one address) and the session keyring.
#include "app/app_controller.h"
#include "session_rig.h"
#include "task_runner.h"

#include <QSignalSpy>
#include <QStandardPaths>
#include <QTest>

using namespace tolvane;
using namespace tolvane::test;
using namespace std::chrono_literals;
using namespace Qt::StringLiterals;

namespace {

// Paths whose request counts in the scripted server's log reveal when the controller refreshes its
// lists.
const QString contactsPath = u"/api/contacts"_s;
const QString historyPath = u"/api/calls/history"_s;

// Offline shares the final return with any value outside the enum, so an unexpected presence still
// reads as "offline".
QString presenceName(Presence presence) {
    switch (presence) {
    case Presence::online:
        return u"online"_s;
    case Presence::busy:
        return u"busy"_s;
    case Presence::offline:
        break;
    }
    return u"offline"_s;
}

// Contacts as "id:presence:lastSeen" lines, in list order.
QStringList describe(const QList<Contact>& contacts) {
    QStringList lines;
    for (const Contact& c : contacts) {
        // A missing lastSeen is written as "-", so its absence shows in the compared lines.
        lines << u"%1:%2:%3"_s.arg(c.id).arg(presenceName(c.presence), c.lastSeen.value_or(u"-"_s));
    }
    return lines;
}

// The contact list right after rig.signIn: contact 2 online with no last-seen time, contact 3
// offline with one.
const QStringList initialContacts{u"2:online:-"_s, u"3:offline:2024-05-01T10:00:00Z"_s};

} // namespace

class TestControllerSignalling : public QObject {
    Q_OBJECT

    // Sends one message and waits until the controller has dispatched it.
    static void deliver(SessionRig& rig, AppController& controller, const QJsonObject& message) {
        // The spy exists before the send, so a notification that comes quickly cannot be missed.
        // Waiting for at least one tolerates extra ones.
        QSignalSpy changed(&controller, &AppController::changed);
        rig.signalling.sendJson(message);
        QTRY_VERIFY_WITH_TIMEOUT(changed.count() >= 1, 20000);
    }

private Q_SLOTS:
    void initTestCase() { QStandardPaths::setTestModeEnabled(true); }

    void signInLoadsListsBeforeAndAfterTheSocketOpens() {
        SessionRig rig;
        AppController controller(rig.options());
        runTask(controller.initialize());
        // Only the first history request gets this empty list; later ones fall back to the rig's
        // default reply, which holds one entry. The list size therefore shows which refresh was
        // applied.
        rig.http.queueReply("GET", historyPath,
                            ScriptedReply::json(200, QJsonObject{{"calls", QJsonArray{}}}));

        // What the screens see at each notification: lists loaded, socket flag.
        QList<std::pair<qsizetype, bool>> seen;
        connect(&controller, &AppController::changed, this, [&] {
            seen.append({controller.history().size(), controller.socketConnected()});
        });
        // login returns true on success; the socket opens after the first refresh.
        QVERIFY(runTask(controller.login(u"alice"_s, u"pw"_s)));
        QTRY_COMPARE_WITH_TIMEOUT(controller.history().size(), 1, 20000);

        // Two of each: one fetch after login and one on the socket's rising edge.
        QCOMPARE(rig.http.requests(contactsPath).size(), 2);
        QCOMPARE(rig.http.requests(historyPath).size(), 2);
        QCOMPARE(rig.signalling.openClients(), 1);
        // The handshake authenticates with the token the login obtained, as a bearer header.
        QCOMPARE(rig.signalling.handshakes().last().header("authorization"), QByteArray("Bearer tok-1"));
        // The first refresh notified before the socket was open, the second after.
        QVERIFY(seen.contains(std::pair<qsizetype, bool>{0, false}));
        QCOMPARE(seen.last(), (std::pair<qsizetype, bool>{1, true}));
    }

    void dropsWithoutCallOnlyClearTheFlag() {
        SessionRig rig;
        AppController controller(rig.options());
        rig.signIn(controller);
        const qsizetype refreshes = rig.http.requests(contactsPath).size();
        QSignalSpy changed(&controller, &AppController::changed);

        // The server goes away: every reconnection attempt is refused for a while.
        rig.signalling.setMode(FakeSignallingServer::Mode::refuse);
        // The attempt count before the drop, so the reconnection attempts after it can be counted.
        const int attempts = rig.signalling.attempts();
        rig.signalling.dropClients();
        // Three or more refused attempts show the controller keeps retrying on its own.
        QTRY_VERIFY_WITH_TIMEOUT(rig.signalling.attempts() >= attempts + 3, 20000);
        QVERIFY(!controller.socketConnected());
        QVERIFY(changed.count() >= 3); // one per report
        // A falling edge refreshes nothing and sets no message, and there is no call to end.
        QCOMPARE(rig.http.requests(contactsPath).size(), refreshes);
        QCOMPARE(controller.message(), std::nullopt);
        QVERIFY(!controller.call());

        // Back again: a rising edge, and the lists are fetched once more.
        rig.signalling.setMode(FakeSignallingServer::Mode::accept);
        QTRY_VERIFY_WITH_TIMEOUT(controller.socketConnected(), 20000);
        QTRY_COMPARE_WITH_TIMEOUT(rig.http.requests(contactsPath).size(), refreshes + 1, 20000);
        // History is compared against the contacts count taken before, which relies on the two
        // lists always being fetched together.
        QTRY_COMPARE_WITH_TIMEOUT(rig.http.requests(historyPath).size(), refreshes + 1, 20000);
    }

    void sessionReadyReplacesUserAndContacts() {
        SessionRig rig;
        AppController controller(rig.options());
        rig.signIn(controller);
        // A copy of the history, to show that session.ready leaves it untouched.
        const auto history = controller.history();

        deliver(rig, controller,
                {{"type", "session.ready"},
                 {"user", QJsonObject{{"id", 1}, {"username", "alice"}, {"displayName", "Alice Renamed"}}},
                 {"contacts", QJsonArray{SessionRig::contactJson(4, u"dave"_s, u"busy"_s),
                                         SessionRig::contactJson(2, u"bob"_s, u"offline"_s)}}});

        QCOMPARE(controller.user()->displayName, u"Alice Renamed"_s);
        // The contact list is replaced wholesale, in the order the message gives, not merged with
        // the old one.
        QCOMPARE(describe(controller.contacts()), (QStringList{u"4:busy:-"_s, u"2:offline:-"_s}));
        QCOMPARE(controller.history(), history);
    }

    void presenceChanged_data() {
        QTest::addColumn<QJsonObject>("message");
        QTest::addColumn<QStringList>("expected");
        // An undefined lastSeen leaves the member out, while a null one is sent as an explicit
        // null; the rows show both keep the old value.
        const auto change = [](const QJsonValue& userId, const QJsonValue& presence,
                               const QJsonValue& lastSeen) {
            QJsonObject m{{"type", "presence.changed"}, {"userId", userId}, {"presence", presence}};
            if (!lastSeen.isUndefined()) {
                m.insert("lastSeen", lastSeen);
            }
            return m;
        };
        QTest::newRow("online with last seen")
            << change(3, "online", "2024-06-01T08:00:00Z")
            << QStringList{u"2:online:-"_s, u"3:online:2024-06-01T08:00:00Z"_s};
        QTest::newRow("busy, last seen missing keeps the old one")
            << change(3, "busy", QJsonValue::Undefined)
            << QStringList{u"2:online:-"_s, u"3:busy:2024-05-01T10:00:00Z"_s};
        QTest::newRow("busy, last seen null keeps the old one")
            << change(3, "busy", QJsonValue::Null)
            << QStringList{u"2:online:-"_s, u"3:busy:2024-05-01T10:00:00Z"_s};
        QTest::newRow("unknown presence text is offline")
            << change(2, "away", QJsonValue::Undefined)
            << QStringList{u"2:offline:-"_s, initialContacts.at(1)};
        QTest::newRow("presence null is offline") << change(2, QJsonValue::Null, QJsonValue::Undefined)
                                                  << QStringList{u"2:offline:-"_s, initialContacts.at(1)};
        QTest::newRow("unknown user changes nothing")
            << change(99, "online", QJsonValue::Undefined) << initialContacts;
    }

    void presenceChanged() {
        QFETCH(QJsonObject, message);
        QFETCH(QStringList, expected);
        SessionRig rig;
        AppController controller(rig.options());
        rig.signIn(controller);
        // The baseline each row is compared against.
        QCOMPARE(describe(controller.contacts()), initialContacts);

        deliver(rig, controller, message);

        QCOMPARE(describe(controller.contacts()), expected);
    }

    // A refresh read on the server before a presence message arrived, but answered after it, must
    // not take that contact back to its old presence; the other contacts take the refreshed one.
    void refreshAnsweredAfterPresenceKeepsTheNewerPresence() {
        SessionRig rig;
        AppController controller(rig.options());
        rig.signIn(controller);
        const qsizetype refreshes = rig.http.requests(contactsPath).size();
        // The delayed reply carries contact 2 offline and contact 3 online with no last seen, read
        // on the server before the presence change below.
        ScriptedReply stale = ScriptedReply::json(
            200, QJsonObject{{"contacts", QJsonArray{SessionRig::contactJson(2, u"bob"_s, u"offline"_s),
                                                     SessionRig::contactJson(3, u"carol"_s, u"online"_s)}}});
        stale.delay = 1500ms;
        // Queued for the next contacts request only; later requests get the default reply again.
        rig.http.queueReply("GET", contactsPath, stale);

        // Started but not awaited, so the presence message can arrive while its request waits on
        // the server.
        auto refreshing = controller.refreshAll();
        // The request has reached the server before the presence message is sent, so the reply is
        // older than the message.
        QTRY_COMPARE_WITH_TIMEOUT(rig.http.requests(contactsPath).size(), refreshes + 1, 20000);
        deliver(rig, controller, {{"type", "presence.changed"}, {"userId", 2}, {"presence", "busy"}});
        QCOMPARE(describe(controller.contacts()), (QStringList{u"2:busy:-"_s, initialContacts.at(1)}));
        runTask(std::move(refreshing));

        // Contact 2 keeps busy from the newer message. Contact 3 takes the refreshed online and
        // loses its last-seen time, because the reply has none.
        QCOMPARE(describe(controller.contacts()), (QStringList{u"2:busy:-"_s, u"3:online:-"_s}));
        // A refresh that starts after the message takes the server's word for everyone.
        runTask(controller.refreshAll());
        QCOMPARE(describe(controller.contacts()), initialContacts);
    }

    void serverErrorTexts_data() {
        QTest::addColumn<QJsonObject>("message");
        QTest::addColumn<QString>("text");
        // A known code gives its own text even when the message carries one.
        QTest::newRow("user offline")
            << QJsonObject{{"type", "error"}, {"code", "USER_OFFLINE"}, {"message", "x"}}
            << u"User offline"_s;
        QTest::newRow("call in progress") << QJsonObject{{"type", "error"}, {"code", "CALL_IN_PROGRESS"}}
                                          << u"A call is already in progress"_s;
        QTest::newRow("unknown code with text")
            << QJsonObject{{"type", "error"}, {"code", "RATE_LIMITED"}, {"message", "Slow down"}}
            << u"Slow down"_s;
        QTest::newRow("unknown code without text")
            << QJsonObject{{"type", "error"}, {"code", "RATE_LIMITED"}} << u"Request failed"_s;
        QTest::newRow("no code, text") << QJsonObject{{"type", "error"}, {"message", "Nope"}} << u"Nope"_s;
        // A null code falls back to the message, and a message that is not text falls back to
        // "Request failed".
        QTest::newRow("null code, message not a text")
            << QJsonObject{{"type", "error"}, {"code", QJsonValue::Null}, {"message", 5}}
            << u"Request failed"_s;
    }

    void serverErrorTexts() {
        QFETCH(QJsonObject, message);
        QFETCH(QString, text);
        SessionRig rig;
        AppController controller(rig.options());
        rig.signIn(controller);

        deliver(rig, controller, message);

        QCOMPARE(controller.message(), std::optional<QString>(text));
        // Error messages without a call create none.
        QVERIFY(!controller.call());
    }

    // Unknown types, the keep-alive and end messages without a call all notify once and change no list.
    void otherMessagesNotifyOnce_data() {
        QTest::addColumn<QJsonObject>("message");
        QTest::newRow("unknown type") << QJsonObject{{"type", "weather.report"}};
        QTest::newRow("ping") << QJsonObject{{"type", "ping"}};
        QTest::newRow("accepted, no call") << QJsonObject{{"type", "call.accepted"}, {"callId", "c9"}};
        QTest::newRow("outgoing, no call") << QJsonObject{{"type", "call.outgoing"}, {"callId", "c9"}};
    }

    void otherMessagesNotifyOnce() {
        QFETCH(QJsonObject, message);
        SessionRig rig;
        AppController controller(rig.options());
        rig.signIn(controller);
        QSignalSpy changed(&controller, &AppController::changed);

        rig.signalling.sendJson(message);
        // Waits for the first notification, then pauses to prove no second one follows.
        QTRY_COMPARE_WITH_TIMEOUT(changed.count(), 1, 20000);
        QTest::qWait(100);
        QCOMPARE(changed.count(), 1);
        QCOMPARE(describe(controller.contacts()), initialContacts);
        QVERIFY(!controller.call());
    }

    // A member of the wrong type stops that message where it stands, silently; the socket stays
    // open and the next message is handled.
    void malformedMessages_data() {
        QTest::addColumn<QJsonObject>("message");
        QTest::addColumn<QString>("displayName");
        QTest::newRow("text userId") << QJsonObject{{"type", "presence.changed"},
                                                    {"userId", "2"},
                                                    {"presence", "busy"}}
                                     << u"Alice"_s;
        QTest::newRow("fractional userId")
            << QJsonObject{{"type", "presence.changed"}, {"userId", 2.5}, {"presence", "busy"}} << u"Alice"_s;
        QTest::newRow("presence not a text")
            << QJsonObject{{"type", "presence.changed"}, {"userId", 2}, {"presence", 1}} << u"Alice"_s;
        QTest::newRow("type not a text") << QJsonObject{{"type", 7}} << u"Alice"_s;
        QTest::newRow("incoming without callId")
            << QJsonObject{{"type", "call.incoming"}, {"caller", SessionRig::userJson(2, u"bob"_s)}}
            << u"Alice"_s;
        // The user member is read before the contacts: it stays replaced.
        QTest::newRow("session.ready, contacts not a list")
            << QJsonObject{{"type", "session.ready"},
                           {"user",
                            QJsonObject{{"id", 1}, {"username", "alice"}, {"displayName", "Alice R."}}},
                           {"contacts", "none"}}
            << u"Alice R."_s;
    }

    void malformedMessages() {
        QFETCH(QJsonObject, message);
        QFETCH(QString, displayName);
        SessionRig rig;
        AppController controller(rig.options());
        rig.signIn(controller);
        QSignalSpy changed(&controller, &AppController::changed);

        rig.signalling.sendJson(message);
        // A valid message follows the malformed one, to show the stream keeps being handled after
        // the bad message.
        rig.signalling.sendJson({{"type", "presence.changed"}, {"userId", 3}, {"presence", "online"}});
        // Only one notification in total: the malformed message is dropped without notifying, and
        // the valid one notifies.
        QTRY_COMPARE_WITH_TIMEOUT(changed.count(), 1, 20000);
        QTest::qWait(100);

        QCOMPARE(changed.count(), 1);
        // Contact 3 is online from the valid message and keeps its last-seen time; contact 2 is
        // unchanged, whatever the malformed message held.
        QCOMPARE(describe(controller.contacts()),
                 (QStringList{u"2:online:-"_s, u"3:online:2024-05-01T10:00:00Z"_s}));
        // Only session.ready can change the name; the other rows keep the signed-in one.
        QCOMPARE(controller.user()->displayName, displayName);
        QVERIFY(!controller.call());
        QVERIFY(controller.socketConnected());
        // The bad message neither closed nor replaced the socket: the same single client is still
        // open.
        QCOMPARE(rig.signalling.openClients(), 1);
    }

    void logoutAndDisposeCloseTheSocket() {
        SessionRig rig;
        {
            // Scoped so the controller is destroyed before the final count of open clients.
            AppController controller(rig.options());
            rig.signIn(controller);
            runTask(controller.logout());
            QVERIFY(!controller.socketConnected());
            QTRY_COMPARE_WITH_TIMEOUT(rig.signalling.closeCodes(), QList<int>{1000}, 20000);
            // No reconnection follows a sign-out.
            const int attempts = rig.signalling.attempts();
            // The pause gives a reconnection the time to happen, and the count shows none did.
            QTest::qWait(400);
            QCOMPARE(rig.signalling.attempts(), attempts);

            // A new sign-in opens a new socket; disposal closes it without waiting.
            rig.signIn(controller);
            // dispose closes the second socket without awaiting a task, and it also closes with
            // 1000.
            controller.dispose();
            QTRY_COMPARE_WITH_TIMEOUT(rig.signalling.closeCodes(), (QList<int>{1000, 1000}), 20000);
        }
        // After the controller is gone, no client remains open on the server.
        QCOMPARE(rig.signalling.openClients(), 0);
    }
};

// Runs the tests under a core application without a GUI.
QTEST_GUILESS_MAIN(TestControllerSignalling)
#include "tst_controller_signalling.moc"
