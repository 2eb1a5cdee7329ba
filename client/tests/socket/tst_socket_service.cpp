#include "fake_signalling_server.h"
#include "services/socket_service.h"

#include <QCoro/QCoroTask>
#include <QElapsedTimer>
#include <QTest>

#include <memory>

using namespace tolvane;
using namespace tolvane::test;
using namespace std::chrono_literals;

namespace {

const QString token = QStringLiteral("tok-7f3a");
// Scaled back-off with the production shape 1:2:4:8:16:30.
const QList<std::chrono::milliseconds> scaledBackoff{20ms, 40ms, 80ms, 160ms, 320ms, 600ms};
const QList<qint64> scaledSequence{20, 40, 80, 160, 320, 600, 600};

QJsonObject typed(const QString& type) {
    return QJsonObject{{QStringLiteral("type"), type}};
}

SocketTimings timings(std::chrono::milliseconds keepAlive = 1h, std::chrono::milliseconds openLimit = 10s) {
    return SocketTimings{openLimit, keepAlive, scaledBackoff};
}

// A service with everything it reports recorded.
struct Client {
    QList<QJsonObject> messages;
    QList<bool> reports;
    QList<qint64> delays;
    std::function<void(bool)> onReport; // runs inside the service's callback
    std::unique_ptr<SocketService> service;

    Client(const QString& serverUrl, SocketTimings t) {
        service = std::make_unique<SocketService>(
            serverUrl, token, [this](QJsonObject m) { messages.append(m); },
            [this](bool open) {
                reports.append(open);
                if (onReport) {
                    onReport(open);
                }
            },
            t);
        QObject::connect(service.get(), &SocketService::reconnectScheduled,
                         [this](qint64 delay) { delays.append(delay); });
    }
    Client(const Client&) = delete;
    Client& operator=(const Client&) = delete;

    [[nodiscard]] int received(const QString& type) const {
        return int(std::count_if(messages.begin(), messages.end(), [&](const QJsonObject& m) {
            return m.value(QStringLiteral("type")).toString() == type;
        }));
    }
};

} // namespace

// Waits for a coroutine with a bound, so a hang fails the test instead of stalling it.
#define AWAIT(task)                                                                                          \
    do {                                                                                                     \
        auto awaited_ = (task);                                                                              \
        QTRY_VERIFY_WITH_TIMEOUT(awaited_.isReady(), 15000);                                                 \
    } while (false)

class TestSocketService : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void socketUrl_data() {
        QTest::addColumn<QString>("base");
        QTest::addColumn<QString>("expected"); // empty: unreadable
        QTest::newRow("https") << "https://calls.example.org"
                               << "wss://calls.example.org/ws";
        QTest::newRow("https with port and path") << "https://calls.example.org:8443/api/v1/"
                                                  << "wss://calls.example.org:8443/ws";
        QTest::newRow("upper-case scheme") << "HTTPS://calls.example.org"
                                           << "wss://calls.example.org/ws";
        QTest::newRow("http") << "http://127.0.0.1:47800"
                              << "ws://127.0.0.1:47800/ws";
        QTest::newRow("other scheme") << "ftp://calls.example.org:21/x"
                                      << "ws://calls.example.org:21/ws";
        QTest::newRow("already a socket url") << "wss://calls.example.org/ws"
                                              << "ws://calls.example.org/ws";
        QTest::newRow("query kept") << "http://h.example:80/a?x=1"
                                    << "ws://h.example:80/ws?x=1";
        QTest::newRow("no host") << "calls.example.org"
                                 << "";
        QTest::newRow("not a url") << "http://[::1"
                                   << "";
    }
    void socketUrl() {
        QFETCH(QString, base);
        QFETCH(QString, expected);
        const QUrl url = SocketService::socketUrl(base);
        if (expected.isEmpty()) {
            QVERIFY(!url.isValid());
        } else {
            QCOMPARE(url.toString(), expected);
        }
    }

    void unreadableAddressIsAFailureThatIsRetried() {
        Client client(QStringLiteral("http://[::1"), timings());
        AWAIT(client.service->connect());
        QCOMPARE(client.reports, QList<bool>{false});
        QCOMPARE(client.delays, QList<qint64>{20});
        AWAIT(client.service->disconnect());
    }

    void opensWithTokenOnSocketPath() {
        FakeSignallingServer server;
        QVERIFY(server.listen());
        Client client(server.baseUrl(), timings());
        client.service->send(typed(QStringLiteral("too.early"))); // not queued for later
        AWAIT(client.service->connect());
        QCOMPARE(client.reports, QList<bool>{true});
        QCOMPARE(server.handshakes().size(), 1);
        QCOMPARE(server.handshakes().at(0).path, QByteArray("/ws"));
        QCOMPARE(server.handshakes().at(0).header("authorization"), "Bearer " + token.toUtf8());

        client.service->send(typed(QStringLiteral("marker")));
        QVERIFY(server.waitForMessage(QStringLiteral("marker")));
        QCOMPARE(server.count(QStringLiteral("too.early")), 0);
        QVERIFY(client.delays.isEmpty());
        AWAIT(client.service->disconnect());
    }

    void pingAnsweredOnceAndDelivered() {
        FakeSignallingServer server;
        QVERIFY(server.listen());
        Client client(server.baseUrl(), timings());
        AWAIT(client.service->connect());

        server.sendPing();
        QTRY_COMPARE(client.received(QStringLiteral("ping")), 1);
        // Frames keep their order, so once the marker is in every answer to the ping is too.
        client.service->send(typed(QStringLiteral("marker")));
        QVERIFY(server.waitForMessage(QStringLiteral("marker")));
        QCOMPARE(server.count(QStringLiteral("pong")), 1);
        QCOMPARE(server.count(QStringLiteral("ping")), 0);
        QCOMPARE(server.received().first(), typed(QStringLiteral("pong")));
        AWAIT(client.service->disconnect());
    }

    void keepAliveAfterEachPeriod() {
        FakeSignallingServer server;
        QVERIFY(server.listen());
        const auto keepAlive = 300ms;
        Client client(server.baseUrl(), timings(keepAlive));
        QElapsedTimer sinceOpen;
        AWAIT(client.service->connect());
        sinceOpen.start();
        QCOMPARE(server.count(QStringLiteral("pong")), 0);

        QTRY_COMPARE_WITH_TIMEOUT(server.count(QStringLiteral("pong")), 1, 10000);
        // Only a lower bound: a late timer is no fault, an early pong is.
        QVERIFY2(sinceOpen.elapsed() >= keepAlive.count() / 2,
                 qPrintable(QString::number(sinceOpen.elapsed())));
        QCOMPARE(server.received().first(), typed(QStringLiteral("pong")));
        QTRY_VERIFY_WITH_TIMEOUT(server.count(QStringLiteral("pong")) >= 2, 10000);
        QCOMPARE(server.count(QStringLiteral("ping")), 0);
        QVERIFY(client.messages.isEmpty());
        AWAIT(client.service->disconnect());
    }

    void undecodableFramesDropped_data() {
        QTest::addColumn<bool>("binary");
        QTest::addColumn<QByteArray>("payload");
        QTest::newRow("binary object") << true << QByteArray("{\"type\":\"presence.changed\"}");
        QTest::newRow("array") << false << QByteArray("[{\"type\":\"presence.changed\"}]");
        QTest::newRow("not json") << false << QByteArray("type=presence.changed");
        QTest::newRow("truncated") << false << QByteArray("{\"type\":\"presence.chan");
        QTest::newRow("scalar") << false << QByteArray("42");
        QTest::newRow("empty") << false << QByteArray();
    }
    void undecodableFramesDropped() {
        QFETCH(bool, binary);
        QFETCH(QByteArray, payload);
        FakeSignallingServer server;
        QVERIFY(server.listen());
        Client client(server.baseUrl(), timings());
        AWAIT(client.service->connect());

        if (binary) {
            server.sendBinary(payload);
        } else {
            server.sendText(QString::fromUtf8(payload));
        }
        server.sendJson(typed(QStringLiteral("marker")));
        QTRY_COMPARE(client.messages.size(), 1);
        QCOMPARE(client.messages.first(), typed(QStringLiteral("marker")));
        QCOMPARE(client.reports, QList<bool>{true});
        QCOMPARE(server.openClients(), 1);
        AWAIT(client.service->disconnect());
    }

    void backoffUntilOpenedThenFromTheStart_data() {
        QTest::addColumn<bool>("refuse");
        QTest::newRow("server down") << false;
        QTest::newRow("token refused") << true;
    }
    void backoffUntilOpenedThenFromTheStart() {
        QFETCH(bool, refuse);
        FakeSignallingServer server;
        QVERIFY(server.listen());
        const quint16 port = server.port();
        if (refuse) {
            server.setMode(FakeSignallingServer::Mode::refuse);
        } else {
            server.stop();
        }
        Client client(server.baseUrl(), timings());
        QElapsedTimer elapsed;
        elapsed.start();
        AWAIT(client.service->connect());
        QCOMPARE(client.reports, QList<bool>{false});

        QTRY_VERIFY_WITH_TIMEOUT(client.delays.size() >= scaledSequence.size(), 30000);
        QCOMPARE(client.delays.mid(0, scaledSequence.size()), scaledSequence);
        // The seventh delay is chosen after the first six were waited out.
        QVERIFY2(elapsed.elapsed() >= (20 + 40 + 80 + 160 + 320 + 600) * 9 / 10,
                 qPrintable(QString::number(elapsed.elapsed())));
        QCOMPARE(client.reports, QList<bool>(client.delays.size(), false));
        if (refuse) {
            QVERIFY(server.handshakes().size() >= scaledSequence.size());
            for (const auto& handshake : server.handshakes()) {
                QCOMPARE(handshake.header("authorization"), "Bearer " + token.toUtf8());
            }
        }
        client.service->send(typed(QStringLiteral("lost"))); // while waiting: dropped, no failure

        if (refuse) {
            server.setMode(FakeSignallingServer::Mode::accept);
        } else {
            QVERIFY(server.listen(port));
        }
        QTRY_VERIFY_WITH_TIMEOUT(!client.reports.isEmpty() && client.reports.last(), 10000);
        const qsizetype scheduled = client.delays.size();
        server.dropClients();
        QTRY_COMPARE(client.delays.size(), scheduled + 1);
        QCOMPARE(client.delays.last(), scaledSequence.first());
        QCOMPARE(client.reports.last(), false);
        QTRY_COMPARE(client.reports.last(), true);
        QCOMPARE(server.count(QStringLiteral("lost")), 0);
        AWAIT(client.service->disconnect());
    }

    void disconnectStopsEverything_data() {
        QTest::addColumn<QString>("state");
        QTest::newRow("open") << "open";
        QTest::newRow("handshake in flight") << "opening";
        QTest::newRow("waiting to retry") << "waiting";
    }
    void disconnectStopsEverything() {
        QFETCH(QString, state);
        FakeSignallingServer server;
        QVERIFY(server.listen());
        const auto keepAlive = 50ms;
        Client client(server.baseUrl(), timings(keepAlive));
        std::optional<QCoro::Task<>> connecting;
        if (state == QLatin1String("open")) {
            AWAIT(client.service->connect());
            QCOMPARE(client.reports, QList<bool>{true});
        } else if (state == QLatin1String("opening")) {
            server.setMode(FakeSignallingServer::Mode::hold);
            connecting = client.service->connect();
            QTRY_COMPARE(server.handshakes().size(), 1);
            QCOMPARE(server.heldConnections(), 1);
        } else {
            server.setMode(FakeSignallingServer::Mode::refuse);
            AWAIT(client.service->connect());
            QCOMPARE(client.delays.size(), 1);
        }
        const QList<bool> before = client.reports;

        AWAIT(client.service->disconnect());
        QCOMPARE(client.reports, before + QList<bool>{false});
        if (connecting) {
            QTRY_VERIFY(connecting->isReady());
        }
        if (state == QLatin1String("open")) {
            QTRY_COMPARE(server.closeCodes(), QList<int>{1000});
        }
        QTRY_COMPARE(server.openClients() + server.heldConnections(), 0);

        // A retry, a keep-alive or a queued send would all show up here.
        server.setMode(FakeSignallingServer::Mode::accept);
        const int attempts = server.attempts();
        const int pongs = server.count(QStringLiteral("pong"));
        client.service->send(typed(QStringLiteral("after.close")));
        QTest::qWait(int(scaledBackoff.first().count() + keepAlive.count()) * 5);
        QCOMPARE(server.attempts(), attempts);
        QCOMPARE(server.count(QStringLiteral("pong")), pongs);
        QCOMPARE(server.count(QStringLiteral("after.close")), 0);
        QCOMPARE(client.reports, before + QList<bool>{false});
        QCOMPARE(client.delays.size(), state == QLatin1String("waiting") ? 1 : 0);
    }

    void disconnectFromTheLossReport() {
        FakeSignallingServer server;
        QVERIFY(server.listen());
        Client client(server.baseUrl(), timings());
        AWAIT(client.service->connect());
        std::optional<QCoro::Task<>> closing;
        bool asked = false;
        client.onReport = [&](bool open) {
            if (!open && !asked) {
                asked = true;
                closing = client.service->disconnect();
            }
        };
        server.dropClients();
        QTRY_VERIFY(closing && closing->isReady());
        QTest::qWait(int(scaledBackoff.first().count()) * 5);
        QCOMPARE(server.attempts(), 1);
        QVERIFY(client.delays.isEmpty());
        QCOMPARE(client.reports, (QList<bool>{true, false, false}));
    }

    void destroyedWhileOpening() {
        FakeSignallingServer server;
        QVERIFY(server.listen());
        server.setMode(FakeSignallingServer::Mode::hold);
        Client client(server.baseUrl(), timings());
        QCoro::Task<> connecting = client.service->connect();
        QTRY_COMPARE(server.handshakes().size(), 1);
        client.service.reset();
        // The waiting caller is released and the half-open connection goes with the service.
        QTRY_VERIFY(connecting.isReady());
        QTRY_COMPARE(server.heldConnections(), 0);
        QVERIFY(client.reports.isEmpty());
    }

    void openingLimitAbandonsHeldHandshake() {
        FakeSignallingServer server;
        QVERIFY(server.listen());
        server.setMode(FakeSignallingServer::Mode::hold);
        const auto openLimit = 200ms;
        Client client(server.baseUrl(), timings(1h, openLimit));
        QElapsedTimer elapsed;
        elapsed.start();
        AWAIT(client.service->connect());
        QVERIFY2(elapsed.elapsed() >= openLimit.count() * 9 / 10,
                 qPrintable(QString::number(elapsed.elapsed())));
        QCOMPARE(client.reports, QList<bool>{false});
        QCOMPARE(client.delays, QList<qint64>{scaledSequence.first()});
        // The abandoned socket is torn down, not left half-open beside the next attempt.
        QTRY_VERIFY(server.endedConnections() >= 1);
        QTRY_VERIFY(server.attempts() >= 2);
        QVERIFY(server.heldConnections() <= 1);

        server.setMode(FakeSignallingServer::Mode::accept);
        QTRY_VERIFY_WITH_TIMEOUT(!client.reports.isEmpty() && client.reports.last(), 10000);
        QVERIFY(client.delays.size() >= 2);
        QCOMPARE(client.delays.at(1), scaledSequence.at(1));
        AWAIT(client.service->disconnect());
    }
};

QTEST_GUILESS_MAIN(TestSocketService)
#include "tst_socket_service.moc"
