/*
 * Lists the audio outputs and moves call playback between the sinks spk_a and spk_b of the test
 * sound server. SinkMonitor meters show which sink is playing: a choice made before the call, a
 * move during the call, and a refused unknown id that must leave playback where it was. A second
 * test starts a private pulseaudio daemon with no sink and expects an empty list.
 */
#include "call_peer.h"
#include "pulse_audio.h"
#include "rtc/media_devices.h"
#include "rtc/rtc_error.h"
#include "task_runner.h"

#include <QProcess>
#include <QTemporaryDir>
#include <QtTest>

using tolvane::test::runTask;

using namespace tolvane;

class TestWebRtcOutputs : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void listsOutputsAndMovesPlayback();
    void noOutputDevices();
};

void TestWebRtcOutputs::listsOutputsAndMovesPlayback() {
    CallPeer caller(440);
    CallPeer callee(880, {}, false); // plays on the system output
    // Outputs are listed before any session is prepared.
    const auto outputs = runTask(callee.service->audioOutputs());
    // contains() compares against these id, label and kind values.
    const rtc::MediaDeviceInfo speakersA{QStringLiteral("spk_a"), QStringLiteral("Speakers_A"),
                                         QStringLiteral("audiooutput")};
    const rtc::MediaDeviceInfo speakersB{QStringLiteral("spk_b"), QStringLiteral("Speakers_B"),
                                         QStringLiteral("audiooutput")};
    QVERIFY(outputs.contains(speakersA));
    QVERIFY(outputs.contains(speakersB));
    // Every entry, not just the two expected ones, must have the output kind.
    for (const auto& output : outputs) {
        QCOMPARE(output.kind, QStringLiteral("audiooutput"));
    }

    // One monitor per sink, created before the call so that each one sees playback from the start.
    SinkMonitor monitorA(QStringLiteral("spk_a"));
    SinkMonitor monitorB(QStringLiteral("spk_b"));
    auto& devices = callee.service->mediaDevices();
    // Chosen before the call: its playback starts there.
    QCOMPARE(runTask(devices.selectAudioOutput({{QStringLiteral("deviceId"), QStringLiteral("spk_b")}})),
             speakersB);
    caller.prepare(&callee);
    callee.prepare(&caller);
    caller.negotiateWith(callee);
    QTRY_COMPARE_WITH_TIMEOUT(callee.connected, 1, 30000);
    // The monitor must first receive blocks, so that the tone and silence verdicts rest on real
    // data.
    QTRY_VERIFY_WITH_TIMEOUT(monitorB.meter.blockCount() > 0, 30000);
    QTRY_VERIFY2_WITH_TIMEOUT(monitorB.meter.hears(440), monitorB.meter.describe().constData(), 30000);
    // Playback reaches only the chosen sink.
    QVERIFY(monitorA.meter.silent());

    // Moved while running.
    runTask(devices.selectAudioOutput({{QStringLiteral("deviceId"), QStringLiteral("spk_a")}}));
    QTRY_VERIFY2_WITH_TIMEOUT(monitorA.meter.hears(440), monitorA.meter.describe().constData(), 30000);
    QTRY_VERIFY2_WITH_TIMEOUT(monitorB.meter.silent(), monitorB.meter.describe().constData(), 30000);

    // An unknown id is refused with an RtcError named NotFoundError. Any other error leaves
    // refused false.
    bool refused = false;
    try {
        runTask(devices.selectAudioOutput({{QStringLiteral("deviceId"), QStringLiteral("no_such_sink")}}));
    } catch (const rtc::RtcError& error) {
        refused = error.name() == QStringLiteral("NotFoundError");
    }
    QVERIFY(refused);
    // After a pause, the tone is still on spk_a, so the refused choice did not move or stop
    // playback.
    QTest::qWait(300);
    QVERIFY(monitorA.meter.hears(440));

    runTask(caller.service->dispose());
    runTask(callee.service->dispose());
}

void TestWebRtcOutputs::noOutputDevices() {
    // A sound server of our own with no sink at all.
    QTemporaryDir dir;
    const QString socket = dir.filePath(QStringLiteral("native"));
    QProcess daemon;
    auto environment = QProcessEnvironment::systemEnvironment();
    // The runtime and home directories point into the temporary directory, so the daemon keeps its
    // files there. Dropping PULSE_SERVER and the session bus address stops it from reaching any
    // other server or bus.
    environment.insert(QStringLiteral("XDG_RUNTIME_DIR"), dir.path());
    environment.insert(QStringLiteral("HOME"), dir.path());
    environment.remove(QStringLiteral("PULSE_SERVER"));
    environment.remove(QStringLiteral("DBUS_SESSION_BUS_ADDRESS"));
    daemon.setProcessEnvironment(environment);
    // -n skips the default startup script, so the only module loaded is the native protocol on
    // this socket, with anonymous access, and no sink exists.
    daemon.start(QStringLiteral("pulseaudio"),
                 {QStringLiteral("-n"), QStringLiteral("--daemonize=no"),
                  QStringLiteral("--exit-idle-time=-1"), QStringLiteral("--use-pid-file=no"),
                  QStringLiteral("--disallow-exit"), QStringLiteral("-L"),
                  QStringLiteral("module-native-protocol-unix auth-anonymous=1 socket=") + socket});
    QVERIFY(daemon.waitForStarted());
    // The socket file appears only once the daemon is listening, so the client is not pointed at
    // it before then.
    QTRY_VERIFY_WITH_TIMEOUT(QFile::exists(socket), 10000);
    const QByteArray previous = qgetenv("PULSE_SERVER");
    qputenv("PULSE_SERVER", "unix:" + socket.toUtf8());

    // Created after PULSE_SERVER has changed, so the service talks to the private daemon.
    WebRtcService service(CallPeer::testConfig(CallPeer::toneSource(440), nullptr));
    const auto outputs = runTask(service.audioOutputs());

    qputenv("PULSE_SERVER", previous);
    daemon.terminate();
    daemon.waitForFinished(10000);
    // Checked only after the environment is restored and the daemon stopped. A failing check
    // returns early, so doing it last keeps the cleanup from being skipped.
    QVERIFY(outputs.isEmpty());
}

QTEST_GUILESS_MAIN(TestWebRtcOutputs)
#include "tst_webrtc_outputs.moc"
