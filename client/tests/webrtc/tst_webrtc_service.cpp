/*
 * Tests WebRtcService mostly on its own, driving ICE and candidate handlers directly, and
 * sometimes with two CallPeer ends over loopback. It covers operations without a prepared session,
 * holding and applying candidates around the remote description, reporting ICE states once per
 * session, answering the browser offer fixtures, refusing bad candidates and wrongly typed JSON,
 * releasing the capture device on dispose or failure, tearing down an unanswered call, and
 * reporting an unreachable peer. Helpers build offers and candidates, turn an expected exception
 * into its text, and abort the process if teardown hangs.
 */
#include "call_peer.h"
#include "models/json.h"
#include "pulse_audio.h"
#include "rtc/media_stream.h"
#include "rtc/peer_connection.h"
#include "rtc/rtc_error.h"

#include "task_runner.h"

#include <QCoro/QCoroTask>
#include <QFile>
#include <QJsonArray>
#include <QtTest>

#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <thread>

using tolvane::test::runTask;

using namespace tolvane;
using State = rtc::IceConnectionState;

// Registered so that a list of ICE states can be a QTest data column.
Q_DECLARE_METATYPE(QList<tolvane::rtc::IceConnectionState>)

namespace {

// Aborts the test process if the guarded work has not finished in time: a hang is a failure
// with a message, not a silent time-out.
class Watchdog {
public:
    // The thread waits up to the limit for _finished. The predicate also covers a destructor that
    // sets the flag before the thread starts waiting. std::abort ends the whole process, so a hang
    // is reported at once.
    explicit Watchdog(std::chrono::seconds limit, const char* what)
        : _thread([this, limit, what] {
            std::unique_lock lock(_mutex);
            if (!_done.wait_for(lock, limit, [this] { return _finished; })) {
                std::fprintf(stderr, "watchdog: %s did not finish\n", what);
                std::abort();
            }
        }) {}
    // The flag is set under the lock, then the waiter is woken and joined, so the thread never
    // touches members after they are destroyed.
    ~Watchdog() {
        {
            std::lock_guard lock(_mutex);
            _finished = true;
        }
        _done.notify_all();
        _thread.join();
    }

private:
    std::mutex _mutex;
    std::condition_variable _done;
    bool _finished = false;
    // Declared last so that the mutex, condition variable and flag are built before the thread
    // starts using them.
    std::thread _thread;
};

QJsonObject offerFixture(const QString& name) {
    // FIXTURE_DIR comes from the build. A missing file ends the run through qFatal.
    QFile file(QStringLiteral(FIXTURE_DIR "/") + name);
    if (!file.open(QIODevice::ReadOnly)) {
        qFatal("missing fixture");
    }
    // Every line ending becomes CRLF, as SDP uses. CRLF is first reduced to LF so no CR is
    // doubled: "a\r\nb\n" becomes "a\nb\n" and then "a\r\nb\r\n".
    QString sdp = QString::fromUtf8(file.readAll());
    sdp.replace(QStringLiteral("\r\n"), QStringLiteral("\n"))
        .replace(QStringLiteral("\n"), QStringLiteral("\r\n"));
    return {{QStringLiteral("type"), QStringLiteral("offer")}, {QStringLiteral("sdp"), sdp}};
}

// Takes QJsonValue rather than typed arguments, so tests can pass numbers or null and check that
// they are refused. mid defaults to "0" and index to 0.
QJsonObject candidate(const QJsonValue& text, const QJsonValue& mid = QStringLiteral("0"),
                      const QJsonValue& index = 0) {
    return {{QStringLiteral("candidate"), text},
            {QStringLiteral("sdpMid"), mid},
            {QStringLiteral("sdpMLineIndex"), index}};
}

// A well-formed host candidate, used both as a valid remote candidate and as a local candidate
// report.
const QString hostCandidate = QStringLiteral("candidate:1 1 UDP 2015363327 127.0.0.1 50000 typ host");

// Returns what() if the task throws Error, and an empty string if it completes. Exceptions of any
// other type propagate, so an unexpected error type fails the test instead of counting as a
// refusal.
template <typename Error, typename Task> QString failureOf(Task task) {
    try {
        runTask(std::move(task));
    } catch (const Error& error) {
        return QString::fromUtf8(error.what());
    }
    return {};
}

} // namespace

class TestWebRtcService : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void operationsWithoutSession();
    void candidatesHeldWithoutSession();
    void iceStatesReportOncePerSession_data();
    void iceStatesReportOncePerSession();
    void emptyLocalCandidateIsIgnored();
    void browserOffersAnsweredWithTheirPayload_data();
    void browserOffersAnsweredWithTheirPayload();
    void badRemoteCandidatesRefused_data();
    void badRemoteCandidatesRefused();
    void wrongJsonTypesRefused();
    void candidatesBeforeDescriptionAreAddedAfterIt();
    void captureReleasedByDispose();
    void failingSourceLeavesNothingOpen_data();
    void failingSourceLeavesNothingOpen();
    void declinedBeforeNegotiationTearsDown();
    void unreachablePeerReportsFailure();
};

void TestWebRtcService::operationsWithoutSession() {
    WebRtcService service(CallPeer::testConfig(CallPeer::toneSource(440), nullptr));
    // Disposing twice with no session must complete without throwing.
    runTask(service.dispose());
    runTask(service.dispose());
    QCOMPARE(failureOf<MediaStateError>(service.createOffer()), audioNotPreparedText);
    QCOMPARE(
        failureOf<MediaStateError>(service.acceptOffer(offerFixture(QStringLiteral("chrome_offer.sdp")))),
        audioNotPreparedText);
    QCOMPARE(failureOf<MediaStateError>(service.acceptAnswer({})), audioNotPreparedText);

    // Muting before prepare is recorded, but prepare starts every session unmuted with an enabled
    // track.
    runTask(service.setMuted(true));
    QVERIFY(service.muted());
    runTask(service.prepare(
        {}, [](QJsonObject) {}, [] {}, [] {}));
    QVERIFY(!service.muted());
    QVERIFY(service.peerConnection());
    QCOMPARE(service.localStream()->getAudioTracks().size(), 1);
    QVERIFY(service.localStream()->getAudioTracks().first()->enabled());

    runTask(service.dispose());
    QVERIFY(!service.peerConnection());
    QVERIFY(!service.localStream());
    // After dispose the service is back to unprepared, and negotiation fails exactly as it did
    // before the first prepare.
    runTask(service.dispose());
    QCOMPARE(failureOf<MediaStateError>(service.createOffer()), audioNotPreparedText);
}

void TestWebRtcService::candidatesHeldWithoutSession() {
    WebRtcService service(CallPeer::testConfig(CallPeer::toneSource(440), nullptr));
    // Before any session, candidates are held without validation, so even "anything" counts.
    runTask(service.addCandidate(candidate(hostCandidate)));
    runTask(service.addCandidate(candidate(QStringLiteral("anything"))));
    QCOMPARE(service.pendingCandidateCount(), 2);
    runTask(service.prepare(
        {}, [](QJsonObject) {}, [] {}, [] {}));
    // prepare drops candidates held from before the session; the later test shows that after
    // prepare they stay held until the remote description.
    QCOMPARE(service.pendingCandidateCount(), 0);
    runTask(service.dispose());
}

void TestWebRtcService::iceStatesReportOncePerSession_data() {
    QTest::addColumn<QList<State>>("states");
    QTest::addColumn<int>("connected");
    QTest::addColumn<int>("failed");
    // Connected and Completed together count as one connect however often they occur. Each Failed
    // is reported, so "failed twice" gives 2. New, Checking, Disconnected and Closed report
    // nothing.
    QTest::newRow("connected then completed")
        << QList<State>{State::Checking, State::Connected, State::Completed} << 1 << 0;
    QTest::newRow("completed without connected") << QList<State>{State::Checking, State::Completed} << 1 << 0;
    QTest::newRow("drops and comes back")
        << QList<State>{State::Connected, State::Disconnected, State::Connected, State::Completed} << 1 << 0;
    QTest::newRow("failed twice") << QList<State>{State::Checking, State::Failed, State::Failed} << 0 << 2;
    QTest::newRow("connected then failed") << QList<State>{State::Connected, State::Failed} << 1 << 1;
    QTest::newRow("nothing to report")
        << QList<State>{State::New, State::Checking, State::Disconnected, State::Closed} << 0 << 0;
}

void TestWebRtcService::iceStatesReportOncePerSession() {
    QFETCH(QList<State>, states);
    QFETCH(int, connected);
    QFETCH(int, failed);
    WebRtcService service(CallPeer::testConfig(CallPeer::toneSource(440), nullptr));
    int connectedCalls = 0;
    int failedCalls = 0;
    // Two sessions per row, so the expected counts double. For example, "failed twice" gives
    // failedCalls 2 after the first session and 4 after the second, showing that prepare resets
    // the once-per-session guard.
    for (int session = 1; session <= 2; ++session) {
        runTask(service.prepare(
            {}, [](QJsonObject) {}, [&] { ++connectedCalls; }, [&] { ++failedCalls; }));
        for (State state : states) {
            // Feeds the connection's ICE-state handler the state's integer value directly, with no
            // network involved.
            service.peerConnection()->_onIceState(int(state));
        }
        QCOMPARE(connectedCalls, connected * session);
        QCOMPARE(failedCalls, failed * session);
    }
    runTask(service.dispose());
}

void TestWebRtcService::emptyLocalCandidateIsIgnored() {
    WebRtcService service(CallPeer::testConfig(CallPeer::toneSource(440), nullptr));
    QList<QJsonObject> reported;
    runTask(service.prepare(
        {}, [&](QJsonObject c) { reported << c; }, [] {}, [] {}));
    // An empty candidate string is not passed on to the callback.
    service.peerConnection()->_onLocalCandidate(0, QString());
    QVERIFY(reported.isEmpty());
    service.peerConnection()->_onLocalCandidate(0, hostCandidate);
    QCOMPARE(reported.size(), 1);
    QCOMPARE(reported.first().value(QStringLiteral("candidate")).toString(), hostCandidate);
    // The index reported is the first argument of the handler call.
    QCOMPARE(reported.first().value(QStringLiteral("sdpMLineIndex")).toInt(), 0);
    runTask(service.dispose());
}

void TestWebRtcService::browserOffersAnsweredWithTheirPayload_data() {
    QTest::addColumn<QString>("fixture");
    // The answer has to reuse the offer's own Opus payload number, which differs between the two
    // fixtures (111 and 109).
    QTest::addColumn<int>("payload");
    QTest::newRow("Chrome, Opus 111") << QStringLiteral("chrome_offer.sdp") << 111;
    QTest::newRow("Firefox, Opus 109") << QStringLiteral("firefox_offer.sdp") << 109;
}

void TestWebRtcService::browserOffersAnsweredWithTheirPayload() {
    QFETCH(QString, fixture);
    QFETCH(int, payload);
    WebRtcService service(CallPeer::testConfig(CallPeer::toneSource(440), nullptr));
    runTask(service.prepare(
        {}, [](QJsonObject) {}, [] {}, [] {}));
    const auto answer = runTask(service.acceptOffer(offerFixture(fixture)));
    QCOMPARE(answer.value(QStringLiteral("type")).toString(), QStringLiteral("answer"));
    const QString sdp = answer.value(QStringLiteral("sdp")).toString();
    QVERIFY2(sdp.contains(QStringLiteral("m=audio 9 UDP/TLS/RTP/SAVPF %1").arg(payload)), qPrintable(sdp));
    QVERIFY2(sdp.contains(QRegularExpression(QStringLiteral("a=rtpmap:%1 opus/48000/2").arg(payload),
                                             QRegularExpression::CaseInsensitiveOption)),
             qPrintable(sdp));
    QVERIFY2(sdp.contains(QStringLiteral("a=sendrecv")), qPrintable(sdp));
    QVERIFY(sdp.contains(QStringLiteral("a=rtcp-mux")));
    QVERIFY(sdp.contains(QStringLiteral("a=mid:0")));
    QVERIFY(service.remoteDescriptionSet());
    runTask(service.dispose());
}

void TestWebRtcService::badRemoteCandidatesRefused_data() {
    QTest::addColumn<QString>("text");
    QTest::newRow("empty") << QString();
    QTest::newRow("garbage") << QStringLiteral("hello");
    QTest::newRow("prefix only") << QStringLiteral("candidate:");
    QTest::newRow("missing type") << QStringLiteral("candidate:1 1 UDP 2015363327 127.0.0.1 50000");
    QTest::newRow("bad port") << QStringLiteral("candidate:1 1 UDP 2015363327 127.0.0.1 port typ host");
    QTest::newRow("end of candidates marker") << QStringLiteral("a=end-of-candidates");
}

void TestWebRtcService::badRemoteCandidatesRefused() {
    QFETCH(QString, text);
    WebRtcService service(CallPeer::testConfig(CallPeer::toneSource(440), nullptr));
    runTask(service.prepare(
        {}, [](QJsonObject) {}, [] {}, [] {}));
    // The remote description is set first, so the candidate is parsed instead of being held
    // unchecked.
    runTask(service.acceptOffer(offerFixture(QStringLiteral("chrome_offer.sdp"))));
    const QString failure = failureOf<rtc::RtcError>(service.addCandidate(candidate(text)));
    QVERIFY(!failure.isEmpty());
    // A good one still goes through, both with "a=" and without.
    runTask(service.addCandidate(candidate(hostCandidate)));
    // The "a=" prefix is accepted. A null mid with an index, or a mid with a null index, is also
    // accepted.
    runTask(service.addCandidate(candidate(QStringLiteral("a=") + hostCandidate, QJsonValue(), 0)));
    runTask(service.addCandidate(candidate(hostCandidate, QStringLiteral("0"), QJsonValue())));
    runTask(service.dispose());
}

void TestWebRtcService::wrongJsonTypesRefused() {
    WebRtcService service(CallPeer::testConfig(CallPeer::toneSource(440), nullptr));
    runTask(service.prepare(
        {}, [](QJsonObject) {}, [] {}, [] {}));
    // Wrong JSON types are MalformedDataError, not RtcError. Numeric text, a numeric mid, a
    // fractional index and a numeric sdp are each refused.
    QVERIFY(!failureOf<MalformedDataError>(service.addCandidate(candidate(42))).isEmpty());
    QVERIFY(!failureOf<MalformedDataError>(service.addCandidate(candidate(hostCandidate, 0))).isEmpty());
    QVERIFY(!failureOf<MalformedDataError>(
                 service.addCandidate(candidate(hostCandidate, QStringLiteral("0"), 0.5)))
                 .isEmpty());
    QVERIFY(
        !failureOf<MalformedDataError>(service.acceptOffer({{QStringLiteral("type"), QStringLiteral("offer")},
                                                            {QStringLiteral("sdp"), 7}}))
             .isEmpty());
    // Nothing was held and no remote description was set, so each type check ran before any state
    // changed.
    QCOMPARE(service.pendingCandidateCount(), 0);
    QVERIFY(!service.remoteDescriptionSet());
    runTask(service.dispose());
}

void TestWebRtcService::candidatesBeforeDescriptionAreAddedAfterIt() {
    CallPeer caller(440);
    CallPeer callee(880);
    // The caller has no peer, so the test forwards its gathered candidates by hand from
    // localCandidates.
    caller.prepare(nullptr);
    callee.prepare(&caller);
    const auto offer = runTask(caller.service->createOffer());
    QTRY_VERIFY_WITH_TIMEOUT(!caller.localCandidates.isEmpty(), 20000);

    for (const auto& early : std::as_const(caller.localCandidates)) {
        runTask(callee.service->addCandidate(early));
    }
    // The number of candidates forwarded before the offer was accepted. Candidates gathered later
    // start at this index.
    const auto held = caller.localCandidates.size();
    QCOMPARE(callee.service->pendingCandidateCount(), held);
    QVERIFY(!callee.service->remoteDescriptionSet());

    const auto answer = runTask(callee.service->acceptOffer(offer));
    QCOMPARE(callee.service->pendingCandidateCount(), 0);
    QVERIFY(callee.service->remoteDescriptionSet());
    runTask(caller.service->acceptAnswer(answer));
    // Later candidates of the caller go straight to the connection.
    for (qsizetype i = held; i < caller.localCandidates.size(); ++i) {
        runTask(callee.service->addCandidate(caller.localCandidates.at(i)));
    }
    QCOMPARE(callee.service->pendingCandidateCount(), 0);
    QTRY_COMPARE_WITH_TIMEOUT(callee.connected, 1, 30000);
    QTRY_VERIFY2_WITH_TIMEOUT(callee.meter.hears(440), callee.meter.describe().constData(), 30000);
    runTask(caller.service->dispose());
    runTask(callee.service->dispose());
}

void TestWebRtcService::captureReleasedByDispose() {
    // pulse::sourceOutputCount counts the capture streams open on the sound server, and it must
    // start at zero.
    QCOMPARE(pulse::sourceOutputCount(), 0);
    WebRtcService service(CallPeer::testConfig(QStringLiteral("pulsesrc device=spk_a.monitor"), nullptr));
    // Two calls on one service, so release after dispose is checked more than once.
    for (int call = 0; call < 2; ++call) {
        runTask(service.prepare(
            {}, [](QJsonObject) {}, [] {}, [] {}));
        runTask(service.createOffer());
        QTRY_COMPARE_WITH_TIMEOUT(pulse::sourceOutputCount(), 1, 10000);
        runTask(service.dispose());
        QCOMPARE(pulse::sourceOutputCount(), 0);
    }
    // A session that was never offered releases the device as well.
    runTask(service.prepare(
        {}, [](QJsonObject) {}, [] {}, [] {}));
    // A second prepare without dispose in between must still leave no capture stream after the
    // final dispose.
    runTask(service.prepare(
        {}, [](QJsonObject) {}, [] {}, [] {}));
    runTask(service.dispose());
    QCOMPARE(pulse::sourceOutputCount(), 0);
}

void TestWebRtcService::failingSourceLeavesNothingOpen_data() {
    QTest::addColumn<QString>("source");
    QTest::addColumn<QString>("message");
    // A missing device must fail with a message containing "No such entity". An unknown element
    // must fail with a message that names it.
    QTest::newRow("no such device") << QStringLiteral("pulsesrc device=no_such_source")
                                    << QStringLiteral("No such entity");
    QTest::newRow("no such element") << QStringLiteral("nosuchsourceelement")
                                     << QStringLiteral("nosuchsourceelement");
}

void TestWebRtcService::failingSourceLeavesNothingOpen() {
    QFETCH(QString, source);
    QFETCH(QString, message);
    WebRtcService service(CallPeer::testConfig(source, nullptr));
    QString failure;
    try {
        runTask(service.prepare(
            {}, [](QJsonObject) {}, [] {}, [] {}));
    } catch (const rtc::RtcError& error) {
        failure = error.message();
    }
    QVERIFY(!failure.isEmpty());
    QVERIFY2(failure.contains(message), qPrintable(failure));
    // A failed prepare leaves no connection, stream or capture behind, and a dispose afterwards
    // still succeeds.
    QVERIFY(!service.peerConnection());
    QVERIFY(!service.localStream());
    QCOMPARE(pulse::sourceOutputCount(), 0);
    runTask(service.dispose());
}

void TestWebRtcService::declinedBeforeNegotiationTearsDown() {
    CallPeer caller(440);
    CallPeer callee(880);
    caller.prepare(&callee);
    callee.prepare(&caller);
    runTask(caller.service->createOffer());
    // Gives the offer and the first candidates time to be exchanged before teardown starts.
    QTest::qWait(200);
    // Guards both disposes. The process aborts if they take longer than 20 s.
    Watchdog watchdog(std::chrono::seconds(20), "teardown of an unanswered call");
    runTask(callee.service->dispose());
    runTask(caller.service->dispose());
    QVERIFY(!caller.service->peerConnection());
}

void TestWebRtcService::unreachablePeerReportsFailure() {
    CallPeer caller(440);
    CallPeer callee(880);
    // Neither peer is given the other, so no candidates are exchanged automatically.
    caller.prepare(nullptr);
    callee.prepare(nullptr);
    const auto offer = runTask(caller.service->createOffer());
    runTask(callee.service->acceptOffer(offer));
    // The only way to the caller leads to a port where nobody answers.
    runTask(callee.service->addCandidate(
        candidate(QStringLiteral("candidate:1 1 UDP 2015363327 127.0.0.1 9 typ host"))));
    // Allows up to 90 s for ICE to give up. The check uses ">= 1" because each failed state is
    // reported, so more than one report is possible.
    QTRY_VERIFY_WITH_TIMEOUT(callee.failed >= 1, 90000);
    QCOMPARE(callee.connected, 0);
    runTask(caller.service->dispose());
    runTask(callee.service->dispose());
}

QTEST_GUILESS_MAIN(TestWebRtcService)
#include "tst_webrtc_service.moc"
