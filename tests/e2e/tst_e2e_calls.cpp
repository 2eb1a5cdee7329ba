// Real calls between two headless clients through a real tolvane-server on loopback, with tones as
// microphones and the received audio measured.
#include "app/app_controller.h"
#include "services/secure_store.h"
#include "services/webrtc_service.h"
#include "task_runner.h"
#include "tone_meter.h"

#include <QElapsedTimer>
#include <QProcess>
#include <QStandardPaths>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QTest>
#include <QUuid>

#include <memory>

using namespace tolvane;
using namespace tolvane::test;
using namespace std::chrono_literals;
using namespace Qt::StringLiterals;

namespace {

struct Account {
    QString username;
    QString displayName;
    QString phone;
    QString password;
};

const Account alice{u"alice"_s, u"Alice Tester"_s, u"+15550100001"_s, u"alice's long password"_s};
const Account bob{u"bob"_s, u"Bob Tester"_s, u"+15550100002"_s, u"bob's long password"_s};
const Account carol{u"carol"_s, u"Carol Tester"_s, u"+15550100003"_s, u"carol's long password"_s};

quint16 freePort() {
    QTcpServer probe;
    probe.listen(QHostAddress::LocalHost);
    return probe.serverPort();
}

// One signed-in client: its own keyring entry, a tone as microphone, a meter on what it hears.
struct Client {
    Client(const QString& url, double frequency)
        : meter({440.0, 880.0}) {
        AppController::Options options;
        options.serverUrl = url;
        options.secureStoreService = u"tolvane-e2e-"_s + QUuid::createUuid().toString(QUuid::WithoutBraces);
        options.cleanupDelay = 300ms;
        options.socket.backoff = {100ms, 200ms};
        options.media.sourceDescription =
            u"audiotestsrc is-live=true wave=sine volume=0.3 freq=%1"_s.arg(frequency);
        options.media.playbackTap = [this](const QByteArray& pcm) {
            meter.feed(pcm);
        };
        options.media.addLoopbackAddress = true;
        service = options.secureStoreService;
        controller = std::make_unique<AppController>(options);
    }
    ~Client() {
        controller.reset();
        runTask(SecureStore(service).remove(authTokenKey));
    }

    void signIn(const Account& account) {
        runTask(controller->initialize());
        QVERIFY(runTask(controller->login(account.username, account.password)));
        QTRY_VERIFY_WITH_TIMEOUT(controller->socketConnected(), 20000);
    }

    [[nodiscard]] std::optional<Contact> contact(const QString& username) const {
        for (const Contact& c : controller->contacts()) {
            if (c.username == username) {
                return c;
            }
        }
        return std::nullopt;
    }

    [[nodiscard]] std::optional<CallPhase> phase() const {
        return controller->call() ? std::optional(controller->call()->phase) : std::nullopt;
    }

    ToneMeter meter;
    QString service;
    std::unique_ptr<AppController> controller;
};

} // namespace

class TestEndToEndCalls : public QObject {
    Q_OBJECT

    QTemporaryDir _dir;
    QProcess _server;
    QString _url;
    quint16 _port = 0;

    void startServer() {
        _server.setProcessChannelMode(QProcess::MergedChannels);
        // The shortest ringing time the server takes, so that an unanswered call times out soon.
        _server.start(QStringLiteral(TOLVANE_SERVER_BINARY),
                      {u"serve"_s, u"--db"_s, _dir.filePath(u"e2e.db"_s), u"--listen"_s,
                       u"127.0.0.1:%1"_s.arg(_port), u"--call-timeout"_s, u"5"_s});
        QVERIFY(_server.waitForStarted(20000));
        const auto listening = [port = _port] {
            QTcpSocket probe;
            probe.connectToHost(QHostAddress::LocalHost, port);
            return probe.waitForConnected(200);
        };
        QTRY_VERIFY_WITH_TIMEOUT(listening() || _server.state() != QProcess::Running, 20000);
        QVERIFY2(_server.state() == QProcess::Running, _server.readAll().constData());
    }

    void addUser(const Account& account) {
        QProcess add;
        add.start(QStringLiteral(TOLVANE_SERVER_BINARY),
                  {u"user"_s, u"add"_s, u"--db"_s, _dir.filePath(u"e2e.db"_s), u"--username"_s,
                   account.username, u"--display-name"_s, account.displayName, u"--phone"_s, account.phone});
        add.write(account.password.toUtf8() + '\n');
        add.closeWriteChannel();
        QVERIFY(add.waitForFinished(60000));
        QVERIFY2(add.exitCode() == 0, add.readAllStandardError().constData());
    }

    // Both signed in, each the other's contact and seen online.
    void connectBoth(Client& a, Client& b) {
        a.signIn(alice);
        b.signIn(bob);
        QTRY_VERIFY_WITH_TIMEOUT(
            a.contact(bob.username) && a.contact(bob.username)->presence == Presence::online, 20000);
        QTRY_VERIFY_WITH_TIMEOUT(
            b.contact(alice.username) && b.contact(alice.username)->presence == Presence::online, 20000);
    }

    static void signOutBoth(Client& a, Client& b) {
        runTask(a.controller->logout());
        runTask(b.controller->logout());
    }

private Q_SLOTS:
    void initTestCase() {
        QStandardPaths::setTestModeEnabled(true);
        QVERIFY(_dir.isValid());
        addUser(alice);
        addUser(bob);
        addUser(carol);
        _port = freePort();
        _url = u"http://127.0.0.1:%1"_s.arg(_port);
        startServer();
        if (QTest::currentTestFailed()) {
            return;
        }

        // Each adds the other once; the server keeps the contacts.
        Client a(_url, 440);
        Client b(_url, 880);
        a.signIn(alice);
        b.signIn(bob);
        QCOMPARE(runTask(a.controller->addContactByPhone(bob.phone)), std::nullopt);
        QCOMPARE(runTask(b.controller->addContactByPhone(alice.phone)), std::nullopt);
        Client c(_url, 660);
        c.signIn(carol);
        QCOMPARE(runTask(c.controller->addContactByPhone(bob.phone)), std::nullopt);
        runTask(c.controller->logout());
        signOutBoth(a, b);
    }

    void cleanupTestCase() {
        _server.terminate();
        _server.waitForFinished(20000);
    }

    // Alice calls, Bob answers: both connect, each hears the other's tone; Alice hangs up, both
    // return to no call and both histories show the call answered.
    void answeredCall() {
        Client a(_url, 440);
        Client b(_url, 880);
        connectBoth(a, b);

        // Set-up times are reported for the record, never asserted.
        QElapsedTimer sincePressed;
        sincePressed.start();
        runTask(a.controller->startCall(*a.contact(bob.username)));
        QTRY_COMPARE_WITH_TIMEOUT(b.phase(), std::optional(CallPhase::ringing), 20000);
        QCOMPARE(b.controller->call()->contact.username, alice.username);
        const qint64 untilAnswer = sincePressed.elapsed();
        runTask(b.controller->answerCall());

        QTRY_COMPARE_WITH_TIMEOUT(a.phase(), std::optional(CallPhase::connected), 30000);
        qInfo("call set-up on loopback: Call pressed to connected %lld ms, answered to connected %lld ms",
              sincePressed.elapsed(), sincePressed.elapsed() - untilAnswer);
        QTRY_COMPARE_WITH_TIMEOUT(b.phase(), std::optional(CallPhase::connected), 30000);
        QTRY_VERIFY_WITH_TIMEOUT(b.meter.hears(440), 30000);
        QTRY_VERIFY_WITH_TIMEOUT(a.meter.hears(880), 30000);

        // Mute silences one direction only.
        runTask(a.controller->toggleMute());
        QTRY_VERIFY_WITH_TIMEOUT(b.meter.silent(), 30000);
        QVERIFY(a.meter.hears(880));
        runTask(a.controller->toggleMute());
        QTRY_VERIFY_WITH_TIMEOUT(b.meter.hears(440), 30000);

        runTask(a.controller->endCall());
        QVERIFY(!a.controller->call());
        QTRY_VERIFY_WITH_TIMEOUT(!b.controller->call(), 20000);
        QTRY_VERIFY_WITH_TIMEOUT(!a.controller->history().isEmpty() && !b.controller->history().isEmpty(),
                                 20000);
        QTRY_COMPARE_WITH_TIMEOUT(a.controller->history().first().status, u"answered"_s, 20000);
        QTRY_COMPARE_WITH_TIMEOUT(b.controller->history().first().status, u"answered"_s, 20000);
        signOutBoth(a, b);
    }

    // Bob declines; or Alice gives up before Bob answers.
    void unansweredCall_data() {
        QTest::addColumn<bool>("callerCancels");
        QTest::newRow("callee declines") << false;
        QTest::newRow("caller cancels") << true;
    }

    void unansweredCall() {
        QFETCH(bool, callerCancels);
        Client a(_url, 440);
        Client b(_url, 880);
        connectBoth(a, b);

        runTask(a.controller->startCall(*a.contact(bob.username)));
        QTRY_COMPARE_WITH_TIMEOUT(b.phase(), std::optional(CallPhase::ringing), 20000);
        QTRY_VERIFY_WITH_TIMEOUT(a.controller->call()->callId != u"pending"_s, 20000);
        if (callerCancels) {
            runTask(a.controller->endCall());
            QVERIFY(!a.controller->call());
            QTRY_COMPARE_WITH_TIMEOUT(b.phase(), std::optional(CallPhase::cancelled), 20000);
            QCOMPARE(b.controller->message(), std::optional(u"Call cancelled"_s));
        } else {
            runTask(b.controller->declineCall());
            QTRY_COMPARE_WITH_TIMEOUT(a.phase(), std::optional(CallPhase::rejected), 20000);
            QCOMPARE(a.controller->message(), std::optional(u"Call rejected"_s));
        }
        QTRY_VERIFY_WITH_TIMEOUT(!a.controller->call() && !b.controller->call(), 20000);
        QVERIFY(!a.controller->webrtc().localStream());
        QVERIFY(!b.controller->webrtc().localStream());
        QTRY_COMPARE_WITH_TIMEOUT(a.controller->history().first().status,
                                  callerCancels ? u"cancelled"_s : u"declined"_s, 20000);
        signOutBoth(a, b);
    }

    // Nobody answers: the server's timeout ends the call on both sides.
    void noAnswer() {
        Client a(_url, 440);
        Client b(_url, 880);
        connectBoth(a, b);
        runTask(a.controller->startCall(*a.contact(bob.username)));
        QTRY_COMPARE_WITH_TIMEOUT(b.phase(), std::optional(CallPhase::ringing), 20000);
        QTRY_COMPARE_WITH_TIMEOUT(a.phase(), std::optional(CallPhase::ended), 30000);
        QCOMPARE(a.controller->message(), std::optional(u"No answer"_s));
        QTRY_VERIFY_WITH_TIMEOUT(!a.controller->call() && !b.controller->call(), 20000);
        signOutBoth(a, b);
    }

    // Bob is in a call with Carol when Alice calls him.
    void calleeBusy() {
        Client a(_url, 440);
        Client b(_url, 880);
        Client c(_url, 660);
        connectBoth(a, b);
        c.signIn(carol);
        QTRY_VERIFY_WITH_TIMEOUT(
            c.contact(bob.username) && c.contact(bob.username)->presence == Presence::online, 20000);
        runTask(c.controller->startCall(*c.contact(bob.username)));
        QTRY_COMPARE_WITH_TIMEOUT(b.phase(), std::optional(CallPhase::ringing), 20000);
        runTask(b.controller->answerCall());
        QTRY_COMPARE_WITH_TIMEOUT(c.phase(), std::optional(CallPhase::connected), 30000);

        runTask(a.controller->startCall(*a.contact(bob.username)));
        QTRY_COMPARE_WITH_TIMEOUT(a.phase(), std::optional(CallPhase::busy), 20000);
        QCOMPARE(a.controller->message(), std::optional(u"User busy"_s));
        QTRY_VERIFY_WITH_TIMEOUT(!a.controller->call(), 20000);
        // Bob's call goes on.
        QCOMPARE(b.controller->call()->contact.username, carol.username);
        QCOMPARE(b.phase(), std::optional(CallPhase::connected));

        runTask(c.controller->endCall());
        QTRY_VERIFY_WITH_TIMEOUT(!b.controller->call(), 20000);
        runTask(c.controller->logout());
        signOutBoth(a, b);
    }

    // Calling someone who is not signed in: the server refuses and the call fails at once.
    void calleeOffline() {
        Client a(_url, 440);
        a.signIn(alice);
        QTRY_VERIFY_WITH_TIMEOUT(
            a.contact(bob.username) && a.contact(bob.username)->presence == Presence::offline, 20000);
        // The screens offer no call then; the operation itself still asks the server.
        runTask(a.controller->startCall(*a.contact(bob.username)));
        QTRY_COMPARE_WITH_TIMEOUT(a.phase(), std::optional(CallPhase::failed), 20000);
        QCOMPARE(a.controller->message(), std::optional(u"User offline"_s));
        QVERIFY(!a.controller->webrtc().localStream());
        QTRY_VERIFY_WITH_TIMEOUT(!a.controller->call(), 20000);
        runTask(a.controller->logout());
    }

    // The server dies during a connected call: both calls fail with the connection, and both clients
    // reconnect by themselves once it is back.
    void serverLostDuringCall() {
        Client a(_url, 440);
        Client b(_url, 880);
        connectBoth(a, b);
        runTask(a.controller->startCall(*a.contact(bob.username)));
        QTRY_COMPARE_WITH_TIMEOUT(b.phase(), std::optional(CallPhase::ringing), 20000);
        runTask(b.controller->answerCall());
        QTRY_COMPARE_WITH_TIMEOUT(a.phase(), std::optional(CallPhase::connected), 30000);
        QTRY_COMPARE_WITH_TIMEOUT(b.phase(), std::optional(CallPhase::connected), 30000);

        _server.kill();
        QVERIFY(_server.waitForFinished(20000));
        QTRY_VERIFY_WITH_TIMEOUT(!a.controller->socketConnected() && !b.controller->socketConnected(), 20000);
        QCOMPARE(a.controller->message(), std::optional(u"Network connection lost"_s));
        QCOMPARE(b.controller->message(), std::optional(u"Network connection lost"_s));
        QTRY_VERIFY_WITH_TIMEOUT(!a.controller->call() && !b.controller->call(), 20000);
        QVERIFY(!a.controller->webrtc().localStream());

        startServer();
        QTRY_VERIFY_WITH_TIMEOUT(a.controller->socketConnected() && b.controller->socketConnected(), 30000);
        // A refresh that the server answered before Bob was back may land after his presence change
        // (the last refresh wins); a new one shows him online.
        QTRY_VERIFY_WITH_TIMEOUT(
            (runTask(a.controller->refreshAll()), a.contact(bob.username)->presence == Presence::online),
            20000);
        signOutBoth(a, b);
    }
};

QTEST_GUILESS_MAIN(TestEndToEndCalls)
#include "tst_e2e_calls.moc"
