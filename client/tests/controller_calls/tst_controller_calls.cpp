// Call control of the controller against a scripted server (REST and signalling on one address),
// with real audio sessions on test tones; the far party is played by the test.
#include "app/app_controller.h"
#include "call_peer.h"
#include "rtc/peer_connection.h"
#include "rtc/rtc_types.h"
#include "services/webrtc_service.h"
#include "session_rig.h"
#include "task_runner.h"

#include <QElapsedTimer>
#include <QScopeGuard>
#include <QSignalSpy>
#include <QStandardPaths>
#include <QTest>
#include <QThread>

using namespace tolvane;
using namespace tolvane::test;
using namespace std::chrono_literals;
using namespace Qt::StringLiterals;

namespace {

const QString contactsPath = u"/api/contacts"_s;
const QString icePath = u"/api/config/ice"_s;

// Builds a signalling message as the server sends it. The callId is left out when empty, so
// `message("call.declined")` ends a call without naming it. `message("call.end", "c1")` gives
// exactly `{"type":"call.end","callId":"c1"}`, and tests compare the client's own messages against
// it member for member.
QJsonObject message(const QString& type, const QString& callId = {}) {
    QJsonObject m{{"type", type}};
    if (!callId.isEmpty()) {
        m.insert("callId", callId);
    }
    return m;
}

// Collects the messages the client sent to the scripted signalling server whose type matches, in
// arrival order. It returns an empty list when there are none, so `.size()` and `.isEmpty()` can
// be polled as counters.
QList<QJsonObject> sent(const SessionRig& rig, const QString& type) {
    QList<QJsonObject> found;
    for (const QJsonObject& m : rig.signalling.received()) {
        if (m.value("type").toString() == type) {
            found << m;
        }
    }
    return found;
}

// Every call message the client sent, as "type callId", in order.
QStringList callMessages(const SessionRig& rig) {
    QStringList lines;
    for (const QJsonObject& m : rig.signalling.received()) {
        const QString type = m.value("type").toString();
        if (type.startsWith(u"call."_s)) {
            // Trimming drops the trailing space when a message has no callId. A `call.start`,
            // which carries no id, therefore shows as "call.start", while a cancel shows as
            // "call.cancel c7".
            lines << (type + u' ' + m.value("callId").toString()).trimmed();
        }
    }
    return lines;
}

// Gives nullopt when there is no call, so a comparison tells "no call at all" apart from every
// phase, idle included.
std::optional<CallPhase> phaseOf(const AppController& controller) {
    return controller.call() ? std::optional(controller.call()->phase) : std::nullopt;
}

} // namespace

// Each test builds its own SessionRig and AppController, so no connection, call or timer carries
// over from one test to the next.
class TestControllerCalls : public QObject {
    Q_OBJECT

    static Contact bob(const AppController& controller) { return controller.contacts().at(0); }

    // Alice calls bob and the server names the call.
    static void placeCall(SessionRig& rig, AppController& controller, const QString& callId) {
        // Runs the start to completion, which includes the ICE request and audio preparation. The
        // `call.start` message is then awaited separately because it reaches the server
        // asynchronously.
        runTask(controller.startCall(bob(controller)));
        QTRY_COMPARE_WITH_TIMEOUT(sent(rig, u"call.start"_s).size(), 1, 20000);
        // Until the server answers with `call.outgoing`, the call carries the placeholder id
        // "pending" (checked in outgoingCallConnectsAndEnds).
        rig.signalling.sendJson(message(u"call.outgoing"_s, callId));
        QTRY_COMPARE_WITH_TIMEOUT(controller.call()->callId, callId, 20000);
        QCOMPARE(controller.call()->phase, CallPhase::calling);
    }

    // Delivers `call.incoming` with the given caller object, which becomes the call's contact. It
    // then waits for the ringing phase, so callers can act on the call at once.
    static void ring(SessionRig& rig, AppController& controller, const QString& callId,
                     const QJsonObject& caller) {
        QJsonObject incoming = message(u"call.incoming"_s, callId);
        incoming.insert("caller", caller);
        rig.signalling.sendJson(incoming);
        QTRY_COMPARE_WITH_TIMEOUT(phaseOf(controller), std::optional(CallPhase::ringing), 20000);
    }

private Q_SLOTS:
    // Points QStandardPaths at test locations, so anything the controller stores lands outside the
    // user's real data folders.
    void initTestCase() { QStandardPaths::setTestModeEnabled(true); }

    // Alice calls bob, who is played by a media session of the test: the offer, the answer and the
    // candidates travel through the server, the tone arrives, mute silences it, and End removes the
    // call at once.
    void outgoingCallConnectsAndEnds() {
        SessionRig rig;
        // The duration passed to options is the delay before an ended call is removed. At 60s it
        // never elapses here, so any removal seen in this test is the immediate one.
        AppController controller(rig.options(60s));
        rig.signIn(controller);
        CallPeer far(880);
        far.prepare(nullptr);

        // startCall creates the call before its task runs: it is already calling, outgoing and
        // named "pending" when it returns.
        auto start = controller.startCall(bob(controller));
        QCOMPARE(phaseOf(controller), std::optional(CallPhase::calling));
        QCOMPARE(controller.call()->callId, u"pending"_s);
        QVERIFY(controller.call()->outgoing);
        runTask(std::move(start));
        // One ICE configuration request per call, made while the start task runs.
        QCOMPARE(rig.http.requests(icePath).size(), 1);
        QTRY_COMPARE_WITH_TIMEOUT(sent(rig, u"call.start"_s).size(), 1, 20000);
        const auto starts = sent(rig, u"call.start"_s);
        // The start carries only the callee's id, 2, taken from the first contact; it has no call
        // id because the server assigns one.
        QCOMPARE(starts.first(), (QJsonObject{{"type", "call.start"}, {"calleeId", 2}}));

        rig.signalling.sendJson(message(u"call.outgoing"_s, u"c1"_s));
        QTRY_COMPARE_WITH_TIMEOUT(controller.call()->callId, u"c1"_s, 20000);
        // Acceptance by the far party is what makes the caller create and send its offer, so the
        // phase moves from calling to connecting.
        rig.signalling.sendJson(message(u"call.accepted"_s, u"c1"_s));
        // Re-scans all sent signal messages on every poll and returns the first one carrying a
        // description. Candidate-only signals are skipped.
        const auto offerMessage = [&]() -> std::optional<QJsonObject> {
            for (const QJsonObject& m : sent(rig, u"signal"_s)) {
                if (m.contains("description")) {
                    return m;
                }
            }
            return std::nullopt;
        };
        QTRY_VERIFY_WITH_TIMEOUT(offerMessage(), 20000);
        QCOMPARE(phaseOf(controller), std::optional(CallPhase::connecting));
        QCOMPARE(offerMessage()->value("callId").toString(), u"c1"_s);
        // The offer travels alone; Alice's candidates follow in separate signal messages.
        QVERIFY(!offerMessage()->contains("candidate"));
        const QJsonObject offer = offerMessage()->value("description").toObject();
        QCOMPARE(offer.value("type").toString(), u"offer"_s);

        // The answer goes out together with the far side's first candidate.
        const QJsonObject answer = runTask(far.service->acceptOffer(offer));
        // Waits for at least one far candidate, so the answer can carry the first one as the
        // server may bundle them.
        QTRY_VERIFY_WITH_TIMEOUT(!far.localCandidates.isEmpty(), 20000);
        QJsonObject answerMessage = message(u"signal"_s, u"c1"_s);
        answerMessage.insert("description", answer);
        answerMessage.insert("candidate", far.localCandidates.first());
        rig.signalling.sendJson(answerMessage);

        // Starts at 1 because the far side's first candidate already went out with the answer.
        // Each later index is forwarded once.
        qsizetype relayedToAlice = 1;
        // An index into all of Alice's signal messages, the offer included. The offer is skipped
        // by the candidate check but still advances the index, so nothing is relayed twice.
        qsizetype relayedToFar = 0;
        // Called inside every poll of the conditions below. Each call forwards only what is new
        // since the last call, in both directions, so the media path forms while the test waits.
        const auto relay = [&] {
            for (; relayedToAlice < far.localCandidates.size(); ++relayedToAlice) {
                QJsonObject m = message(u"signal"_s, u"c1"_s);
                m.insert("candidate", far.localCandidates.at(relayedToAlice));
                rig.signalling.sendJson(m);
            }
            const auto signals_ = sent(rig, u"signal"_s);
            for (; relayedToFar < signals_.size(); ++relayedToFar) {
                const QJsonObject m = signals_.at(relayedToFar);
                if (m.contains("candidate")) {
                    QCOMPARE(m.value("callId").toString(), u"c1"_s);
                    QVERIFY(!m.contains("description"));
                    // Fires addCandidate without awaiting it. The continuation is tied to the far
                    // side's context object, so it cannot run after that context is gone.
                    QCoro::connect(far.service->addCandidate(m.value("candidate").toObject()), &far.context,
                                   [] {});
                }
            }
        };
        // Alice reports her media path once it is up; the phase waits for the server.
        QTRY_VERIFY_WITH_TIMEOUT((relay(), !sent(rig, u"call.connected"_s).isEmpty()), 30000);
        QCOMPARE(sent(rig, u"call.connected"_s).first(), message(u"call.connected"_s, u"c1"_s));
        // The client's own call.connected does not advance the phase; only the server's message
        // does.
        QCOMPARE(phaseOf(controller), std::optional(CallPhase::connecting));
        // Hearing the 440 tone at the far meter proves Alice's audio crosses the relayed path.
        QTRY_VERIFY_WITH_TIMEOUT((relay(), far.meter.hears(440)), 30000);

        rig.signalling.sendJson(message(u"call.connected"_s, u"c1"_s));
        QTRY_COMPARE_WITH_TIMEOUT(phaseOf(controller), std::optional(CallPhase::connected), 20000);
        const QDateTime connectedAt = *controller.call()->connectedAt;
        // The short pause means a second stamp of connectedAt would differ from the first, so the
        // comparison below would catch a re-stamp.
        QTest::qWait(20);
        QSignalSpy changed(&controller, &AppController::changed);
        rig.signalling.sendJson(message(u"call.connected"_s, u"c1"_s));
        // A repeated call.connected still notifies once, but it must keep the original
        // connectedAt.
        QTRY_COMPARE_WITH_TIMEOUT(changed.count(), 1, 20000);
        QCOMPARE(controller.call()->connectedAt, std::optional(connectedAt));

        // Mute sends silence and keeps the call; unmute brings the tone back.
        runTask(controller.toggleMute());
        QVERIFY(controller.muted());
        // The second notification counts the mute: one came from the repeated call.connected, one
        // from the toggle.
        QCOMPARE(changed.count(), 2);
        QTRY_VERIFY_WITH_TIMEOUT(far.meter.silent(), 20000);
        runTask(controller.toggleMute());
        QVERIFY(!controller.muted());
        QTRY_VERIFY_WITH_TIMEOUT(far.meter.hears(440), 20000);

        // A message for another call changes nothing.
        rig.signalling.sendJson(message(u"call.accepted"_s, u"other"_s));
        // The unmute makes the third notification and the foreign call.accepted the fourth. A
        // message for another id still notifies, but it leaves the phase alone.
        QTRY_COMPARE_WITH_TIMEOUT(changed.count(), 4, 20000);
        QCOMPARE(phaseOf(controller), std::optional(CallPhase::connected));

        // Contacts requests counted before the end, so the refresh that the end triggers can be
        // seen as exactly one more.
        const qsizetype refreshes = rig.http.requests(contactsPath).size();
        // Ending a connected call removes it during the task itself, releasing the peer connection
        // and local stream, without waiting for the clean-up delay.
        runTask(controller.endCall());
        QVERIFY(!controller.call());
        QVERIFY(!controller.webrtc().peerConnection());
        QVERIFY(!controller.webrtc().localStream());
        QTRY_COMPARE_WITH_TIMEOUT(sent(rig, u"call.end"_s).size(), 1, 20000);
        QCOMPARE(sent(rig, u"call.end"_s).first(), message(u"call.end"_s, u"c1"_s));
        // A call the server had named and connected ends with call.end, never with call.cancel.
        QVERIFY(sent(rig, u"call.cancel"_s).isEmpty());
        QTRY_COMPARE_WITH_TIMEOUT(rig.http.requests(contactsPath).size(), refreshes + 1, 20000);
        runTask(far.service->dispose());
    }

    // End while the server has not named the call: nothing goes out until it does, then the cancel
    // carries the new id and the call goes at once.
    void cancelBeforeTheIdArrives() {
        SessionRig rig;
        AppController controller(rig.options(60s));
        rig.signIn(controller);

        auto start = controller.startCall(bob(controller));
        // Ending while the start task is still pending leaves the call in ending; the id is
        // unknown, so no cancel can go out yet.
        runTask(controller.endCall());
        QCOMPARE(phaseOf(controller), std::optional(CallPhase::ending));
        runTask(std::move(start));
        // The start still reaches the server after the end, because the cancel needs the id that
        // only the server's reply to that start can bring.
        QTRY_COMPARE_WITH_TIMEOUT(callMessages(rig), QStringList{u"call.start"_s}, 20000);
        QCOMPARE(phaseOf(controller), std::optional(CallPhase::ending));

        rig.signalling.sendJson(message(u"call.outgoing"_s, u"c7"_s));
        // Once the id c7 arrives, the client cancels that call and removes it without waiting for
        // a delay.
        QTRY_VERIFY_WITH_TIMEOUT(!controller.call(), 20000);
        QTRY_COMPARE_WITH_TIMEOUT(callMessages(rig), (QStringList{u"call.start"_s, u"call.cancel c7"_s}),
                                  20000);
        QVERIFY(!controller.webrtc().localStream());
    }

    // Audio that cannot be prepared fails the call with a text for the user; a callee declines the
    // call it could not answer. The call goes after the clean-up delay.
    void audioPreparationFails_data() {
        // Each row gives a capture source (empty keeps the default), the status of the ICE
        // configuration reply, the side of the call, and the text the user should see.
        QTest::addColumn<QString>("source");
        QTest::addColumn<int>("iceStatus");
        QTest::addColumn<bool>("answering");
        QTest::addColumn<QString>("text");
        const QString missing = u"nosuchsourceelement"_s;
        // Each failure runs twice, once placing the call and once answering a ringing one.
        for (const bool answering : {false, true}) {
            const char* side = answering ? "answering: " : "calling: ";
            // The %1 is replaced by the refusing server's address, and that server answers 401. An
            // access refusal by the source is expected to map to the permission text, not the
            // generic one.
            QTest::addRow("%smicrophone refused", side) << u"souphttpsrc location=%1/microphone"_s << 200
                                                        << answering << u"Microphone permission required"_s;
            QTest::addRow("%sno microphone", side)
                << missing << 200 << answering << u"Could not start microphone"_s;
            // The default source with a 500 from the ICE configuration: a failure to fetch relay
            // settings also shows the generic microphone text.
            QTest::addRow("%srelay settings refused", side)
                << QString() << 500 << answering << u"Could not start microphone"_s;
        }
    }

    void audioPreparationFails() {
        QFETCH(QString, source);
        QFETCH(int, iceStatus);
        QFETCH(bool, answering);
        QFETCH(QString, text);
        SessionRig rig;
        // A source whose server refuses access, the way a microphone refuses. The capture is opened
        // on the event loop's thread, so that server answers from a thread of its own.
        QThread refusingThread;
        // Moved to the helper thread so the lambdas invoked on it below run there.
        QObject refusingContext;
        refusingContext.moveToThread(&refusingThread);
        refusingThread.start();
        std::unique_ptr<FakeCallServer> refusing;
        // The blocking queued call builds the server on its own thread and waits, so `refusing` is
        // set before its baseUrl is read.
        QMetaObject::invokeMethod(
            &refusingContext,
            [&] {
                refusing = std::make_unique<FakeCallServer>();
                refusing->setReply("GET", u"/microphone"_s,
                                   ScriptedReply::json(401, QJsonObject{{"error", "Unauthorized"}}));
            },
            Qt::BlockingQueuedConnection);
        // Destroys the server on the thread that created it, then stops that thread. The guard
        // runs on every exit, including the early return of a failed check.
        const auto stopRefusing = qScopeGuard([&] {
            QMetaObject::invokeMethod(
                &refusingContext, [&] { refusing.reset(); }, Qt::BlockingQueuedConnection);
            refusingThread.quit();
            refusingThread.wait();
        });
        rig.http.setReply("GET", icePath,
                          ScriptedReply::json(iceStatus, QJsonObject{{"iceServers", QJsonArray{}}}));
        // A 200ms removal delay keeps the wait for the failed call's removal short.
        auto options = rig.options(200ms);
        if (!source.isEmpty()) {
            options.media.sourceDescription =
                source.contains(u"%1"_s) ? source.arg(refusing->baseUrl()) : source;
        }
        AppController controller(options);
        rig.signIn(controller);

        if (answering) {
            ring(rig, controller, u"c3"_s, SessionRig::userJson(2, u"bob"_s));
            runTask(controller.answerCall());
        } else {
            runTask(controller.startCall(bob(controller)));
        }

        // Preparation failure is reported synchronously: when the task returns, the call is failed
        // with its text and no capture stream is left open.
        QCOMPARE(phaseOf(controller), std::optional(CallPhase::failed));
        QVERIFY2(controller.message() == text, qPrintable(controller.message().value_or(u"<none>"_s)));
        QVERIFY(!controller.webrtc().localStream());
        QTRY_VERIFY_WITH_TIMEOUT(!controller.call(), 20000);
        // The pause lets any late message arrive before the check. The caller never sent
        // call.start because preparation comes first; the callee declines the ringing call by its
        // id.
        QTest::qWait(100);
        QCOMPARE(callMessages(rig), answering ? QStringList{u"call.decline c3"_s} : QStringList{});
    }

    // An incoming call rings with the caller as contact (a stranger shows as busy); while it exists,
    // even ended and waiting for its removal, another incoming call is ignored.
    void incomingCallDeclined_data() {
        QTest::addColumn<QJsonObject>("caller");
        QTest::addColumn<QString>("expectedContact");
        // Contact 3 is in the signed-in contact list, so the call's contact is that list entry
        // with its stored offline presence.
        QTest::newRow("contact") << SessionRig::userJson(3, u"carol"_s) << u"3 carol Carol offline"_s;
        // Id 9 is not a contact, so the contact is built from the caller object alone and marked
        // busy.
        QTest::newRow("stranger") << QJsonObject{{"id", 9}, {"username", "zed"}, {"displayName", "Zed Z."}}
                                  << u"9 zed Zed Z. busy"_s;
    }

    void incomingCallDeclined() {
        QFETCH(QJsonObject, caller);
        QFETCH(QString, expectedContact);
        SessionRig rig;
        AppController controller(rig.options(1s));
        rig.signIn(controller);

        ring(rig, controller, u"c4"_s, caller);
        const Contact contact = controller.call()->contact;
        // Maps the presence to the same words used in expectedContact; any value other than busy
        // or online reads as offline.
        const QString presence = contact.presence == Presence::busy     ? u"busy"_s
                                 : contact.presence == Presence::online ? u"online"_s
                                                                        : u"offline"_s;
        QCOMPARE(u"%1 %2 %3 %4"_s.arg(contact.id).arg(contact.username, contact.displayName, presence),
                 expectedContact);
        QVERIFY(!controller.call()->outgoing);

        // Declining moves the ringing call to rejected and sends call.decline with its id; the
        // call stays until the one-second delay ends.
        runTask(controller.declineCall());
        QCOMPARE(phaseOf(controller), std::optional(CallPhase::rejected));
        QTRY_COMPARE_WITH_TIMEOUT(callMessages(rig), QStringList{u"call.decline c4"_s}, 20000);

        QSignalSpy changed(&controller, &AppController::changed);
        // A second call.incoming arrives while the rejected call still waits for removal.
        QJsonObject second = message(u"call.incoming"_s, u"c5"_s);
        second.insert("caller", SessionRig::userJson(2, u"bob"_s));
        rig.signalling.sendJson(second);
        // The ignored call still causes one notification, but it neither replaces the existing
        // call nor is declined (see the final check).
        QTRY_COMPARE_WITH_TIMEOUT(changed.count(), 1, 20000);
        QCOMPARE(controller.call()->callId, u"c4"_s);
        QCOMPARE(phaseOf(controller), std::optional(CallPhase::rejected));

        QTRY_VERIFY_WITH_TIMEOUT(!controller.call(), 20000);
        QCOMPARE(callMessages(rig), QStringList{u"call.decline c4"_s});
    }

    // The ways the server ends a call, with and without a call: the phase, the text, the lists
    // refreshed at the end and again at the removal.
    void callEndedByServer_data() {
        // Each row: whether a call exists when the message arrives, the message, the phase it
        // leads to, the text shown, and the contacts refreshes made at the end.
        QTest::addColumn<bool>("withCall");
        QTest::addColumn<QJsonObject>("ending");
        QTest::addColumn<CallPhase>("phase");
        QTest::addColumn<QString>("text");
        QTest::addColumn<int>("refreshesAtEnd");
        const QJsonObject failed{{"type", "call.failed"}, {"reason", "no route"}};
        const QJsonObject busy{{"type", "call.failed"}, {"reason", "busy"}};
        // An error message, not a call message: USER_OFFLINE while calling fails the call but
        // triggers no refresh at the end, hence refreshesAtEnd 0.
        const QJsonObject offline{{"type", "error"}, {"code", "USER_OFFLINE"}};
        QTest::newRow("declined") << true << message(u"call.declined"_s) << CallPhase::rejected
                                  << u"Call rejected"_s << 1;
        QTest::newRow("cancelled") << true << message(u"call.cancelled"_s) << CallPhase::cancelled
                                   << u"Call cancelled"_s << 1;
        QTest::newRow("timeout") << true << message(u"call.timeout"_s) << CallPhase::ended << u"No answer"_s
                                 << 1;
        QTest::newRow("busy") << true << busy << CallPhase::busy << u"User busy"_s << 1;
        QTest::newRow("failed") << true << failed << CallPhase::failed << u"Call failed"_s << 1;
        QTest::newRow("ended") << true << message(u"call.ended"_s) << CallPhase::ended << QString() << 1;
        QTest::newRow("user offline while calling")
            << true << offline << CallPhase::failed << u"User offline"_s << 0;
        // Without a call the end messages still set the text, and still refresh like a real end.
        QTest::newRow("timeout, no call")
            << false << message(u"call.timeout"_s) << CallPhase::idle << u"No answer"_s << 1;
        QTest::newRow("ended, no call")
            << false << message(u"call.ended"_s) << CallPhase::idle << QString() << 1;
    }

    void callEndedByServer() {
        QFETCH(bool, withCall);
        QFETCH(QJsonObject, ending);
        QFETCH(CallPhase, phase);
        QFETCH(QString, text);
        QFETCH(int, refreshesAtEnd);
        SessionRig rig;
        // A 400ms removal delay keeps the waits for the second notification and refresh short.
        AppController controller(rig.options(400ms));
        rig.signIn(controller);
        if (withCall) {
            placeCall(rig, controller, u"c2"_s);
            // placeCall leaves a capture stream open; it must be gone as soon as the end message
            // is handled.
            QVERIFY(controller.webrtc().localStream());
        }
        const qsizetype refreshes = rig.http.requests(contactsPath).size();

        QSignalSpy changed(&controller, &AppController::changed);
        rig.signalling.sendJson(ending);
        QTRY_VERIFY_WITH_TIMEOUT(changed.count() >= 1, 20000);
        if (withCall) {
            QCOMPARE(phaseOf(controller), std::optional(phase));
        } else {
            QVERIFY(!controller.call());
        }
        // No audio flows while the ended call is shown.
        QVERIFY(!controller.webrtc().localStream());
        // An empty text in the row stands for no message at all.
        QCOMPARE(controller.message(), text.isEmpty() ? std::nullopt : std::optional(text));

        // The removal is a second notification after the delay, and it follows even in the rows
        // that start without a call.
        QTRY_VERIFY_WITH_TIMEOUT(!controller.call() && changed.count() >= 2, 20000);
        // One refresh comes at the removal, on top of those at the end. For "declined" that is
        // refreshes + 2; for the USER_OFFLINE row, refreshes + 1.
        QTRY_COMPARE_WITH_TIMEOUT(rig.http.requests(contactsPath).size(), refreshes + refreshesAtEnd + 1,
                                  20000);
        QTest::qWait(100);
        // The pause catches any extra refresh that a repeated removal or end handling would cause.
        QCOMPARE(rig.http.requests(contactsPath).size(), refreshes + refreshesAtEnd + 1);
        // The client answers none of these endings; only its own start appears.
        QCOMPARE(callMessages(rig), withCall ? QStringList{u"call.start"_s} : QStringList{});
    }

    // A media failure and then the loss of the connection: each fails the call, and the removal
    // follows the last of them by the full delay.
    void secondFailurePostponesTheRemoval() {
        // Long enough that removal at half past the first failure can be told apart from removal a
        // full delay after the second.
        const auto delay = 1500ms;
        SessionRig rig;
        AppController controller(rig.options(delay));
        rig.signIn(controller);
        placeCall(rig, controller, u"c6"_s);

        // Pushes a failed ICE state straight into the peer connection's handler, standing in for a
        // media failure without touching the network.
        controller.webrtc().peerConnection()->_onIceState(int(rtc::IceConnectionState::Failed));
        QTRY_VERIFY_WITH_TIMEOUT(!controller.webrtc().localStream(), 20000);
        QCOMPARE(phaseOf(controller), std::optional(CallPhase::failed));
        QCOMPARE(controller.message(), std::optional(u"Call failed"_s));

        // Waits half the delay after the first failure, then times from the second one.
        QTest::qWait(int(delay.count() / 2));
        QElapsedTimer sinceSecond;
        sinceSecond.start();
        // Dropping the socket fails the call again and replaces the text with the connection-loss
        // message.
        rig.signalling.dropClients();
        QTRY_COMPARE_WITH_TIMEOUT(controller.message(), std::optional(u"Network connection lost"_s), 20000);
        QCOMPARE(phaseOf(controller), std::optional(CallPhase::failed));

        QTRY_VERIFY_WITH_TIMEOUT(!controller.call(), 20000);
        // Removal at least 1500ms after the second failure shows that the second failure restarted
        // the timer. Otherwise removal would have come about 750ms after it.
        QVERIFY2(sinceSecond.elapsed() >= delay.count(), "removed before the delay after the second failure");
        QCOMPARE(callMessages(rig), QStringList{u"call.start"_s});
    }

    // End in an end phase of a call the server has named: call.end with that id, removed at once.
    void endDuringEndPhase() {
        SessionRig rig;
        AppController controller(rig.options(60s));
        rig.signIn(controller);
        placeCall(rig, controller, u"c8"_s);
        // A declined message without a callId still ends the current call.
        rig.signalling.sendJson(message(u"call.declined"_s));
        QTRY_COMPARE_WITH_TIMEOUT(phaseOf(controller), std::optional(CallPhase::rejected), 20000);

        // Ending a named call in an end phase removes it at once rather than after the 60s delay,
        // and still tells the server with call.end.
        runTask(controller.endCall());
        QVERIFY(!controller.call());
        QTRY_COMPARE_WITH_TIMEOUT(callMessages(rig), (QStringList{u"call.start"_s, u"call.end c8"_s}), 20000);
    }

    // The server refuses the start of a call the user had already ended while it had no id: the call
    // goes instead of waiting in ending for an id that never comes.
    void refusedStartOfAnEndedCallRemovesIt() {
        SessionRig rig;
        AppController controller(rig.options(60s));
        rig.signIn(controller);

        // The end is made while the start is pending, so the call waits in ending for an id.
        auto start = controller.startCall(bob(controller));
        runTask(controller.endCall());
        runTask(std::move(start));
        QCOMPARE(phaseOf(controller), std::optional(CallPhase::ending));

        // The refusal carries no call id. For a call already ending without an id, it removes the
        // call immediately, shows the text, and sends no cancel.
        rig.signalling.sendJson({{"type", "error"}, {"code", "USER_OFFLINE"}});
        QTRY_VERIFY_WITH_TIMEOUT(!controller.call(), 20000);
        QCOMPARE(controller.message(), std::optional(u"User offline"_s));
        QTest::qWait(100);
        QCOMPARE(callMessages(rig), QStringList{u"call.start"_s});
    }

    // Audio preparation that completes after its call has ended releases what it opened and sends
    // nothing for the dead call.
    void preparationOutlivingItsCall_data() {
        QTest::addColumn<bool>("answering");
        QTest::newRow("caller, call failed meanwhile") << false;
        QTest::newRow("callee, caller cancelled meanwhile") << true;
    }

    void preparationOutlivingItsCall() {
        QFETCH(bool, answering);
        SessionRig rig;
        AppController controller(rig.options(100ms));
        rig.signIn(controller);
        // The ICE reply is held for 1.5s, so the call can end while preparation is still waiting
        // on it.
        ScriptedReply slowIce = ScriptedReply::json(200, QJsonObject{{"iceServers", QJsonArray{}}});
        slowIce.delay = 1500ms;
        rig.http.setReply("GET", icePath, slowIce);
        if (answering) {
            ring(rig, controller, u"c9"_s, SessionRig::userJson(2, u"bob"_s));
        }

        auto preparing = answering ? controller.answerCall() : controller.startCall(bob(controller));
        // The task has begun, and the server has the ICE request, before the end message is sent.
        QTRY_COMPARE_WITH_TIMEOUT(rig.http.requests(icePath).size(), 1, 20000);
        rig.signalling.sendJson(answering ? message(u"call.cancelled"_s)
                                          : QJsonObject{{"type", "call.failed"}, {"reason", "no route"}});
        // Completes the preparation after its call has ended; what it opened must be released
        // rather than attached to a call.
        runTask(std::move(preparing));

        QVERIFY(!controller.webrtc().localStream());
        QVERIFY(!controller.webrtc().peerConnection());
        QTRY_VERIFY_WITH_TIMEOUT(!controller.call(), 20000);
        QTest::qWait(100);
        // Neither a start nor a decline goes out for the dead call.
        QCOMPARE(callMessages(rig), QStringList{});
    }

    // Sign-out during a call: the call goes at once without a word to the server, then the socket
    // closes and the server is told.
    void signOutDuringCall() {
        SessionRig rig;
        AppController controller(rig.options(60s));
        rig.signIn(controller);
        placeCall(rig, controller, u"c10"_s);

        QList<std::pair<bool, bool>> seen; // call present, signed in
        // Connected to the test object, which outlives this test, while the lambda captures locals
        // by reference. It is only ever triggered during the logout below.
        connect(&controller, &AppController::changed, this, [&] {
            seen.append({controller.call().has_value(), controller.signedIn()});
        });
        runTask(controller.logout());

        QVERIFY(!seen.isEmpty());
        // The first notification already has no call while the user is still signed in: the call
        // is dropped before the sign-out changes the session.
        QCOMPARE(seen.first(), (std::pair<bool, bool>{false, true}));
        QCOMPARE(seen.last(), (std::pair<bool, bool>{false, false}));
        QVERIFY(!controller.webrtc().localStream());
        // Close code 1000 is the WebSocket normal closure, sent once the socket is closed on
        // sign-out.
        QTRY_COMPARE_WITH_TIMEOUT(rig.signalling.closeCodes(), QList<int>{1000}, 20000);
        QCOMPARE(rig.http.requests(u"/api/auth/logout"_s).size(), 1);
        // No call.end was sent for the dropped call.
        QCOMPARE(callMessages(rig), QStringList{u"call.start"_s});
    }

    // Outside a call mute only flips the flag; the outputs are the test's two sound cards.
    void mediaControlsWithoutCall() {
        SessionRig rig;
        // No sign-in here: mute and output selection work without a session.
        AppController controller(rig.options());
        QSignalSpy changed(&controller, &AppController::changed);
        runTask(controller.toggleMute());
        QVERIFY(controller.muted());
        runTask(controller.toggleMute());
        QVERIFY(!controller.muted());
        // Each toggle notifies once, even with no call.
        QCOMPARE(changed.count(), 2);

        const auto outputs = runTask(controller.audioOutputs());
        QVERIFY2(outputs.size() >= 2, "the test environment provides two outputs");
        for (const auto& output : outputs) {
            QCOMPARE(output.kind, u"audiooutput"_s);
            QVERIFY(!output.label.isEmpty());
        }
        // Selecting an existing output causes no notification, so the count stays at the two from
        // the toggles.
        runTask(controller.selectAudioOutput(outputs.last().deviceId));
        QCOMPARE(changed.count(), 2);
        // An unknown device id fails the task with an exception instead of being ignored.
        QVERIFY_THROWS_EXCEPTION(std::exception, runTask(controller.selectAudioOutput(u"no-such-output"_s)));
    }

    // Starting needs a live connection and no call; otherwise nothing happens at all.
    void startCallPreconditions() {
        SessionRig rig;
        AppController controller(rig.options());
        rig.signIn(controller);
        // A ringing call occupies the single call slot, so the start below must be refused.
        ring(rig, controller, u"c11"_s, SessionRig::userJson(2, u"bob"_s));
        QSignalSpy changed(&controller, &AppController::changed);
        // The refused start leaves the ringing call in place and notifies nothing.
        runTask(controller.startCall(bob(controller)));
        QCOMPARE(controller.call()->callId, u"c11"_s);
        QCOMPARE(changed.count(), 0);
        runTask(controller.declineCall());
        QTRY_VERIFY_WITH_TIMEOUT(!controller.call(), 20000);

        // With reconnection refused, the socket stays down after the drop.
        rig.signalling.setMode(FakeSignallingServer::Mode::refuse);
        rig.signalling.dropClients();
        QTRY_VERIFY_WITH_TIMEOUT(!controller.socketConnected(), 20000);
        runTask(controller.startCall(bob(controller)));
        QVERIFY(!controller.call());
        // With no live connection, startCall creates no call and does not even fetch the ICE
        // configuration.
        QCOMPARE(rig.http.requests(icePath).size(), 0);
    }
};

// Runs the tests under a core application without a GUI.
QTEST_GUILESS_MAIN(TestControllerCalls)
#include "tst_controller_calls.moc"
