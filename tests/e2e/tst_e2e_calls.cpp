// Real calls between headless controllers in this process, through tolvane-server run as a child
// process on loopback: signalling, call control and audio end to end.
#include "app/app_controller.h"
#include "server_process.h"
#include "services/secure_store.h"
#include "services/webrtc_service.h"
#include "task_runner.h"
#include "tone_meter.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QMetaEnum>
#include <QTemporaryDir>
#include <QTest>
#include <QUrl>
#include <QUuid>

#include <memory>
#include <vector>

using namespace std::chrono_literals;
using namespace tolvane;
using tolvane::test::runTask;

namespace {

const QString password = QStringLiteral("correct horse battery");
// Limit of every wait for something the other side or the server does; the machine is shared.
constexpr int settleMs = 60000;

struct Account {
    QString username;
    QString displayName;
    QString phone;
    double tone; // Hz, what this user's microphone picks up
};

const Account alice{QStringLiteral("alice"), QStringLiteral("Alice A."), QStringLiteral("+15550100001"),
                    440.0};
const Account bob{QStringLiteral("bob"), QStringLiteral("Bob B."), QStringLiteral("+15550100002"), 880.0};
const Account carol{QStringLiteral("carol"), QStringLiteral("Carol C."), QStringLiteral("+15550100003"),
                    440.0};
const QList<Account> accounts{alice, bob, carol};

const QString none = QStringLiteral("none");

QString phaseName(const std::optional<CallInfo>& call) {
    if (!call) {
        return none;
    }
    return QString::fromLatin1(QMetaEnum::fromType<CallPhase>().valueToKey(int(call->phase)));
}

// One user's client: a headless controller whose microphone is a tone and whose speaker is a tone
// meter, with its own secure-store entry, and every call phase it has shown with the time it was
// shown and the message it held then.
class Party {
public:
    Party(Account account, const QString& serverUrl, const QElapsedTimer& clock)
        : account(std::move(account))
        , meter(std::make_shared<ToneMeter>(QList<double>{440.0, 880.0}))
        , storeService(QStringLiteral("tolvane-e2e-%1-%2")
                           .arg(this->account.username, QUuid::createUuid().toString(QUuid::WithoutBraces)))
        , _clock(clock) {
        AppController::Options options;
        options.openUrl = [](const QUrl&) {
            return false;
        };
        options.serverUrl = serverUrl;
        options.secureStoreService = storeService;
        options.api.connect = 20s;
        options.api.responseHead = 30s;
        options.socket.backoff = {100ms, 200ms, 500ms};
        options.cleanupDelay = 500ms;
        options.media.sourceDescription =
            QStringLiteral("audiotestsrc is-live=true wave=sine volume=0.3 freq=%1").arg(this->account.tone);
        // The media layer may hand over audio after this party is gone; the meter lives as long as it.
        options.media.playbackTap = [meter = meter](const QByteArray& pcm) {
            meter->feed(pcm);
        };
        options.media.addLoopbackAddress = true;
        controller = std::make_unique<AppController>(std::move(options));
        QObject::connect(controller.get(), &AppController::changed, controller.get(), [this] {
            const QString phase = phaseName(controller->call());
            if (shown.isEmpty() ? phase != none : shown.constLast().phase != phase) {
                shown.append({phase, _clock.elapsed(), controller->message().value_or(QString())});
            }
        });
    }

    ~Party() {
        controller->dispose();
        controller.reset();
        runTask(SecureStore(storeService).remove(authTokenKey));
    }

    AppController* operator->() const { return controller.get(); }

    void signIn() {
        runTask(controller->initialize());
        QVERIFY2(runTask(controller->login(account.username, password)),
                 qPrintable(controller->message().value_or(QString())));
        QTRY_VERIFY_WITH_TIMEOUT(controller->socketConnected(), settleMs);
    }

    [[nodiscard]] std::optional<Contact> contact(const QString& username) const {
        for (const Contact& contact : controller->contacts()) {
            if (contact.username == username) {
                return contact;
            }
        }
        return std::nullopt;
    }

    [[nodiscard]] QString presenceOf(const QString& username) const {
        const auto found = contact(username);
        return found ? QString::fromLatin1(QMetaEnum::fromType<Presence>().valueToKey(int(found->presence)))
                     : QStringLiteral("not a contact");
    }

    [[nodiscard]] QStringList phases() const {
        QStringList names;
        for (const Shown& entry : shown) {
            names.append(entry.phase);
        }
        return names;
    }

    // When the phase was first shown, in ms of the test clock; -1 when never.
    [[nodiscard]] qint64 shownAt(const QString& phase) const {
        for (const Shown& entry : shown) {
            if (entry.phase == phase) {
                return entry.at;
            }
        }
        return -1;
    }

    // The message when the phase was first shown (a later refresh may replace it).
    [[nodiscard]] QString messageWhen(const QString& phase) const {
        for (const Shown& entry : shown) {
            if (entry.phase == phase) {
                return entry.message;
            }
        }
        return QStringLiteral("phase %1 never shown").arg(phase);
    }

    [[nodiscard]] bool hasHistory(const Party& caller, const Party& callee, const QString& status) const {
        for (const CallHistoryItem& item : controller->history()) {
            if (item.callerId == caller->user()->id && item.calleeName == callee.account.displayName &&
                item.status == status) {
                return true;
            }
        }
        return false;
    }

    [[nodiscard]] QString historyText() const {
        QStringList items;
        for (const CallHistoryItem& item : controller->history()) {
            items.append(QStringLiteral("%1->%2 %3").arg(item.callerName, item.calleeName, item.status));
        }
        return QStringLiteral("history [%1], message \"%2\"")
            .arg(items.join(QStringLiteral(", ")), controller->message().value_or(QString()));
    }

    const Account account;
    const std::shared_ptr<ToneMeter> meter;
    const QString storeService;
    std::unique_ptr<AppController> controller;
    struct Shown {
        QString phase;
        qint64 at;
        QString message;
    };
    QList<Shown> shown;

private:
    const QElapsedTimer& _clock;
};

} // namespace

// The refresh that follows the user's own hang-up goes over REST while the hang-up goes over the
// socket, and it may reach the server first: it then still shows the call going on, and nothing
// refreshes again. Once the other side's refreshes show the ended call, one more shows it here too.
static void refreshAfterOwnHangUp(Party& party) {
    runTask(party->refreshAll());
    QVERIFY(!party->message());
}

// A helper that failed has recorded the failure; the test stops there.
#define STEP(expression)                                                                                     \
    do {                                                                                                     \
        expression;                                                                                          \
        if (QTest::currentTestFailed()) {                                                                    \
            return;                                                                                          \
        }                                                                                                    \
    } while (false)

class TestE2eCalls : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void initTestCase();
    void init();
    void cleanup();

    void answeredCall();
    void unansweredCall_data();
    void unansweredCall();
    void calleeBusy();
    void calleeOffline();
    void serverLostMidCall();

private:
    void _startServer(QStringList arguments = {});
    Party& _party(const Account& account);
    Party& _signedIn(const Account& account);
    // Caller calls, callee answers as soon as it rings; both connected and hearing each other.
    void _connectCall(Party& caller, Party& callee);

    QTemporaryDir _dir;
    QString _template;
    std::unique_ptr<ServerProcess> _server;
    std::vector<std::unique_ptr<Party>> _parties;
    QElapsedTimer _clock;
    int _runs = 0;
};

// One database for every test: the three accounts, each with the other two as contacts, added the
// way users add them. Each test serves a copy of it.
void TestE2eCalls::initTestCase() {
    QVERIFY(_dir.isValid());
    _template = _dir.filePath(QStringLiteral("template.db"));
    for (const Account& account : accounts) {
        const QString failure =
            ServerProcess::addUser(_template, account.username, account.displayName, account.phone, password);
        QVERIFY2(failure.isEmpty(), qPrintable(failure));
    }
    _server = std::make_unique<ServerProcess>(_template);
    const QString failure = _server->start();
    QVERIFY2(failure.isEmpty(), qPrintable(failure));
    _clock.start();
    for (const Account& account : accounts) {
        Party& party = _signedIn(account);
        STEP();
        for (const Account& other : accounts) {
            if (other.username != account.username) {
                const auto refused = runTask(party->addContactByPhone(other.phone));
                QVERIFY2(!refused, qPrintable(refused.value_or(QString())));
            }
        }
        QCOMPARE(party->contacts().size(), accounts.size() - 1);
    }
    _parties.clear();
    _server->stop();
}

void TestE2eCalls::init() {
    _clock.start();
}

void TestE2eCalls::cleanup() {
    _parties.clear();
    if (_server) {
        _server->stop();
        if (QTest::currentTestFailed()) {
            qInfo().noquote() << "server output:\n" << _server->output();
        }
    }
    _server.reset();
}

void TestE2eCalls::_startServer(QStringList arguments) {
    const QString database = _dir.filePath(QStringLiteral("run-%1.db").arg(++_runs));
    QVERIFY(QFile::copy(_template, database));
    _server = std::make_unique<ServerProcess>(database);
    const QString failure = _server->start(0, arguments);
    QVERIFY2(failure.isEmpty(), qPrintable(failure));
}

Party& TestE2eCalls::_party(const Account& account) {
    _parties.push_back(std::make_unique<Party>(account, _server->baseUrl(), _clock));
    return *_parties.back();
}

Party& TestE2eCalls::_signedIn(const Account& account) {
    Party& party = _party(account);
    party.signIn();
    return party;
}

void TestE2eCalls::_connectCall(Party& caller, Party& callee) {
    const auto contact = caller.contact(callee.account.username);
    QVERIFY(contact);
    QTRY_COMPARE_WITH_TIMEOUT(caller.presenceOf(callee.account.username), QStringLiteral("online"), settleMs);

    // A meter still holds the audio of an earlier call; only what comes after this point counts.
    const qint64 callerBlocks = caller.meter->blockCount();
    const qint64 calleeBlocks = callee.meter->blockCount();
    const qint64 pressed = _clock.elapsed();
    runTask(caller->startCall(*contact));
    QTRY_COMPARE_WITH_TIMEOUT(phaseName(callee->call()), QStringLiteral("ringing"), settleMs);
    const qint64 rang = _clock.elapsed();
    QCOMPARE(callee->call()->contact.username, caller.account.username);
    QVERIFY(!callee->call()->outgoing);
    QTRY_VERIFY_WITH_TIMEOUT(caller->call() && caller->call()->callId != QStringLiteral("pending"), settleMs);
    QCOMPARE(callee->call()->callId, caller->call()->callId);
    QCOMPARE(phaseName(caller->call()), QStringLiteral("calling"));
    QVERIFY(caller->call()->outgoing);

    const qint64 answered = _clock.elapsed();
    runTask(callee->answerCall());
    QTRY_COMPARE_WITH_TIMEOUT(phaseName(caller->call()), QStringLiteral("connected"), settleMs);
    QTRY_COMPARE_WITH_TIMEOUT(phaseName(callee->call()), QStringLiteral("connected"), settleMs);
    QVERIFY(caller->call()->connectedAt);
    QVERIFY(callee->call()->connectedAt);

    const qint64 callerConnected = caller.shownAt(QStringLiteral("connected"));
    qInfo().noquote() << QStringLiteral(
                             "call setup on loopback: Call pressed -> ringing at the callee %1 ms; "
                             "Call pressed -> connected %2 ms (the callee answered %3 ms after it rang); "
                             "accepted (caller connecting) -> connected %4 ms; "
                             "Answer pressed -> connected at the callee %5 ms")
                             .arg(rang - pressed)
                             .arg(callerConnected - pressed)
                             .arg(answered - rang)
                             .arg(callerConnected - caller.shownAt(QStringLiteral("connecting")))
                             .arg(callee.shownAt(QStringLiteral("connected")) - answered);

    QTRY_VERIFY2_WITH_TIMEOUT(callee.meter->blockCount() > calleeBlocks + 100 &&
                                  callee.meter->hears(caller.account.tone),
                              callee.meter->describe().constData(), settleMs);
    QTRY_VERIFY2_WITH_TIMEOUT(caller.meter->blockCount() > callerBlocks + 100 &&
                                  caller.meter->hears(callee.account.tone),
                              caller.meter->describe().constData(), settleMs);
}

void TestE2eCalls::answeredCall() {
    STEP(_startServer());
    Party& a = _signedIn(alice);
    STEP();
    QCOMPARE(a.presenceOf(bob.username), QStringLiteral("offline"));
    Party& b = _signedIn(bob);
    STEP();
    // Bob coming online reaches Alice through the socket.
    QTRY_COMPARE_WITH_TIMEOUT(a.presenceOf(bob.username), QStringLiteral("online"), settleMs);

    // Each client keeps its session under its own entry of the secure store.
    QVERIFY(a->token() && b->token() && *a->token() != *b->token());
    QCOMPARE(runTask(SecureStore(a.storeService).read(authTokenKey)).value_or(QString()), *a->token());
    QCOMPARE(runTask(SecureStore(b.storeService).read(authTokenKey)).value_or(QString()), *b->token());

    STEP(_connectCall(a, b));
    QTRY_COMPARE_WITH_TIMEOUT(a.presenceOf(bob.username), QStringLiteral("busy"), settleMs);
    QTRY_COMPARE_WITH_TIMEOUT(b.presenceOf(alice.username), QStringLiteral("busy"), settleMs);

    // Alice's mute silences what Bob hears and nothing else.
    runTask(a->toggleMute());
    QVERIFY(a->muted());
    QTRY_VERIFY2_WITH_TIMEOUT(b.meter->silent(), b.meter->describe().constData(), settleMs);
    QTRY_VERIFY2_WITH_TIMEOUT(a.meter->hears(bob.tone), a.meter->describe().constData(), settleMs);
    runTask(a->toggleMute());
    QVERIFY(!a->muted());
    QTRY_VERIFY2_WITH_TIMEOUT(b.meter->hears(alice.tone), b.meter->describe().constData(), settleMs);

    runTask(a->endCall());
    QVERIFY(!a->call());
    QTRY_VERIFY_WITH_TIMEOUT(!b->call(), settleMs);
    // Neither side keeps the microphone once its call is gone.
    QVERIFY(!a->webrtc().localStream());
    QVERIFY(!b->webrtc().localStream());
    QCOMPARE(a.phases(), (QStringList{"calling", "connecting", "connected", "ending", none}));
    QCOMPARE(b.phases(), (QStringList{"ringing", "connecting", "connected", "ended", none}));
    // A plain hang-up by the other side has no text.
    QVERIFY(!b->message());
    QVERIFY(!a->message());

    QTRY_VERIFY2_WITH_TIMEOUT(b.hasHistory(a, b, QStringLiteral("answered")), qPrintable(b.historyText()),
                              settleMs);
    STEP(refreshAfterOwnHangUp(a));
    QVERIFY2(a.hasHistory(a, b, QStringLiteral("answered")), qPrintable(a.historyText()));
    QCOMPARE(a.presenceOf(bob.username), QStringLiteral("online"));

    runTask(b->logout());
    QTRY_COMPARE_WITH_TIMEOUT(a.presenceOf(bob.username), QStringLiteral("offline"), settleMs);
    QVERIFY(a.contact(bob.username)->lastSeen);
}

// Calls that end before anybody talks: every phase each side shows, its text, and the history.
void TestE2eCalls::unansweredCall_data() {
    QTest::addColumn<QStringList>("serverArguments");
    QTest::addColumn<QStringList>("callerPhases");
    QTest::addColumn<QString>("callerMessage");
    QTest::addColumn<QStringList>("calleePhases");
    QTest::addColumn<QString>("calleeMessage");
    QTest::addColumn<QString>("status");

    QTest::newRow("declined") << QStringList{} << QStringList{"calling", "rejected", none} << "Call rejected"
                              << QStringList{"ringing", "rejected", none} << QString() << "declined";
    QTest::newRow("cancelled before the answer")
        << QStringList{} << QStringList{"calling", "ending", none} << QString()
        << QStringList{"ringing", "cancelled", none} << "Call cancelled"
        << "cancelled";
    QTest::newRow("no answer") << QStringList{"--call-timeout", "5"} << QStringList{"calling", "ended", none}
                               << "No answer" << QStringList{"ringing", "ended", none} << "No answer"
                               << "missed";
}

void TestE2eCalls::unansweredCall() {
    QFETCH(QStringList, serverArguments);
    QFETCH(QStringList, callerPhases);
    QFETCH(QString, callerMessage);
    QFETCH(QStringList, calleePhases);
    QFETCH(QString, calleeMessage);
    QFETCH(QString, status);

    STEP(_startServer(serverArguments));
    Party& a = _signedIn(alice);
    STEP();
    Party& b = _signedIn(bob);
    STEP();
    QTRY_COMPARE_WITH_TIMEOUT(a.presenceOf(bob.username), QStringLiteral("online"), settleMs);

    runTask(a->startCall(*a.contact(bob.username)));
    QTRY_COMPARE_WITH_TIMEOUT(phaseName(b->call()), QStringLiteral("ringing"), settleMs);
    QTRY_VERIFY_WITH_TIMEOUT(a->call() && a->call()->callId != QStringLiteral("pending"), settleMs);
    if (status == QStringLiteral("declined")) {
        runTask(b->declineCall());
    } else if (status == QStringLiteral("cancelled")) {
        runTask(a->endCall());
    }

    QTRY_VERIFY_WITH_TIMEOUT(!a->call() && !b->call(), settleMs);
    QVERIFY(!a->webrtc().localStream());
    QVERIFY(!b->webrtc().localStream());
    QCOMPARE(a.phases(), callerPhases);
    QCOMPARE(b.phases(), calleePhases);
    QCOMPARE(a->message().value_or(QString()), callerMessage);
    QCOMPARE(b->message().value_or(QString()), calleeMessage);
    Party* hungUp = status == QStringLiteral("declined")    ? &b
                    : status == QStringLiteral("cancelled") ? &a
                                                            : nullptr;
    for (Party* party : {&a, &b}) {
        if (party != hungUp) {
            QTRY_VERIFY2_WITH_TIMEOUT(party->hasHistory(a, b, status), qPrintable(party->historyText()),
                                      settleMs);
        }
    }
    if (hungUp) {
        STEP(refreshAfterOwnHangUp(*hungUp));
        QVERIFY2(hungUp->hasHistory(a, b, status), qPrintable(hungUp->historyText()));
    }
    QVERIFY(a->socketConnected() && b->socketConnected());
}

void TestE2eCalls::calleeBusy() {
    STEP(_startServer());
    Party& a = _signedIn(alice);
    STEP();
    Party& b = _signedIn(bob);
    STEP();
    Party& c = _signedIn(carol);
    STEP();
    STEP(_connectCall(a, b));
    QTRY_COMPARE_WITH_TIMEOUT(c.presenceOf(bob.username), QStringLiteral("busy"), settleMs);

    runTask(c->startCall(*c.contact(bob.username)));
    QTRY_VERIFY_WITH_TIMEOUT(!c->call(), settleMs);
    QCOMPARE(c.phases(), (QStringList{"calling", "busy", none}));
    QVERIFY(!c->webrtc().localStream());
    QCOMPARE(c->message().value_or(QString()), QStringLiteral("User busy"));
    QTRY_VERIFY2_WITH_TIMEOUT(c.hasHistory(c, b, QStringLiteral("busy")), qPrintable(c.historyText()),
                              settleMs);

    // The call in progress did not notice.
    QCOMPARE(b.phases(), (QStringList{"ringing", "connecting", "connected"}));
    QCOMPARE(a.phases(), (QStringList{"calling", "connecting", "connected"}));
    QTRY_VERIFY2_WITH_TIMEOUT(b.meter->hears(alice.tone), b.meter->describe().constData(), settleMs);
    runTask(b->endCall());
    QTRY_VERIFY_WITH_TIMEOUT(!a->call() && !b->call(), settleMs);
}

void TestE2eCalls::calleeOffline() {
    STEP(_startServer());
    Party& a = _signedIn(alice);
    STEP();
    Party& b = _signedIn(bob);
    STEP();
    QCOMPARE(a.presenceOf(carol.username), QStringLiteral("offline"));

    runTask(a->startCall(*a.contact(carol.username)));
    QTRY_VERIFY_WITH_TIMEOUT(!a->call(), settleMs);
    QCOMPARE(a.phases(), (QStringList{"calling", "failed", none}));
    QVERIFY(!a->webrtc().localStream());
    QCOMPARE(a->message().value_or(QString()), QStringLiteral("User offline"));
    QVERIFY(b.phases().isEmpty());
    QVERIFY(a->socketConnected());
}

// The server vanishes mid-call: both calls fail at once, and both clients are back when it returns
// on the same address with the same database, ready for the next call.
void TestE2eCalls::serverLostMidCall() {
    STEP(_startServer());
    Party& a = _signedIn(alice);
    STEP();
    Party& b = _signedIn(bob);
    STEP();
    STEP(_connectCall(a, b));

    const quint16 port = _server->port();
    _server->kill();
    for (Party* party : {&a, &b}) {
        QTRY_VERIFY_WITH_TIMEOUT(!(*party)->call(), settleMs);
        QCOMPARE(party->phases().mid(2), (QStringList{"connected", "failed", none}));
        QCOMPARE(party->messageWhen(QStringLiteral("failed")), QStringLiteral("Network connection lost"));
        QVERIFY(!(*party)->socketConnected());
        QVERIFY(!(*party)->webrtc().localStream());
    }

    const QString failure = _server->start(port);
    QVERIFY2(failure.isEmpty(), qPrintable(failure));
    QTRY_VERIFY_WITH_TIMEOUT(a->socketConnected(), settleMs);
    QTRY_VERIFY_WITH_TIMEOUT(b->socketConnected(), settleMs);
    // Alice's refresh on reconnecting may have been answered before Bob was back, and that answer
    // can land after Bob's presence change and hide it; a refresh now shows the server's view.
    runTask(a->refreshAll());
    QTRY_COMPARE_WITH_TIMEOUT(a.presenceOf(bob.username), QStringLiteral("online"), settleMs);

    b.shown.clear();
    a.shown.clear();
    STEP(_connectCall(b, a));
    runTask(b->endCall());
    QTRY_VERIFY_WITH_TIMEOUT(!a->call(), settleMs);
}

QTEST_GUILESS_MAIN(TestE2eCalls)
#include "tst_e2e_calls.moc"
