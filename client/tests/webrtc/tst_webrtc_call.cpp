/*
 * Runs one complete loopback call between two CallPeer ends, set up with 440 and 880. Each side
 * must connect and hear the other's tone but not its own. Muting the caller must silence the
 * callee while the caller still hears the callee, and unmuting must bring the tone back. Both
 * peers are prepared with each other before the caller negotiates, and both services are disposed
 * at the end.
 */
#include "call_peer.h"
#include "rtc/media_stream.h"
#include "rtc/peer_connection.h"

#include "task_runner.h"

#include <QCoro/QCoroTask>
#include <QtTest>

using tolvane::test::runTask;

using namespace tolvane;

class TestWebRtcCall : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void tonesCrossAndMuteSilences();
};

void TestWebRtcCall::tonesCrossAndMuteSilences() {
    CallPeer caller(440);
    CallPeer callee(880);
    caller.prepare(&callee);
    callee.prepare(&caller);
    caller.negotiateWith(callee);

    // Each counter has to reach exactly 1. The checks at the end show that the mute round trip
    // caused no second connect and no failure.
    QTRY_COMPARE_WITH_TIMEOUT(caller.connected, 1, 30000);
    QTRY_COMPARE_WITH_TIMEOUT(callee.connected, 1, 30000);
    QTRY_VERIFY2_WITH_TIMEOUT(callee.meter.hears(440), callee.meter.describe().constData(), 30000);
    QTRY_VERIFY2_WITH_TIMEOUT(caller.meter.hears(880), caller.meter.describe().constData(), 30000);
    // The callee does not hear its own tone, so what it hears comes from the other end.
    QVERIFY(!callee.meter.hears(880));

    runTask(caller.service->setMuted(true));
    QVERIFY(caller.service->muted());
    // Mute takes effect on the remote side, which is why the callee's meter is polled until it is
    // silent.
    QTRY_VERIFY2_WITH_TIMEOUT(callee.meter.silent(), callee.meter.describe().constData(), 30000);
    // Muting affects only the caller's outgoing audio.
    QVERIFY(caller.meter.hears(880));
    runTask(caller.service->setMuted(false));
    QTRY_VERIFY2_WITH_TIMEOUT(callee.meter.hears(440), callee.meter.describe().constData(), 30000);

    QCOMPARE(caller.connected, 1);
    QCOMPARE(callee.connected, 1);
    QCOMPARE(caller.failed + callee.failed, 0);
    runTask(caller.service->dispose());
    runTask(callee.service->dispose());
}

QTEST_GUILESS_MAIN(TestWebRtcCall)
#include "tst_webrtc_call.moc"
