#include "rtc/ice_servers.h"
#include "rtc/media_devices.h"
#include "rtc/peer_connection.h"
#include "rtc/sdp_text.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QtTest>

using namespace tolvane::rtc;

namespace {
QJsonArray servers(const char* json) {
    return QJsonDocument::fromJson(json).array();
}
} // namespace

class TestIceServers : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void mapsBrowserForms_data();
    void mapsBrowserForms();
    void connectionTakesTheMappedServers();
    void candidateLines_data();
    void candidateLines();
};

void TestIceServers::mapsBrowserForms_data() {
    QTest::addColumn<QJsonArray>("iceServers");
    QTest::addColumn<QString>("stun");
    QTest::addColumn<QStringList>("turn");
    QTest::addColumn<QStringList>("skipped");

    QTest::newRow("none") << QJsonArray{} << QString() << QStringList{} << QStringList{};
    QTest::newRow("stun, urls as text") << servers(R"([{"urls": "stun:stun.example.org:3478"}])")
                                        << "stun://stun.example.org:3478" << QStringList{} << QStringList{};
    QTest::newRow("stun without port") << servers(R"([{"urls": ["stun:stun.example.org"]}])")
                                       << "stun://stun.example.org" << QStringList{} << QStringList{};
    QTest::newRow("second stun skipped")
        << servers(R"([{"urls": ["stun:a.example.org:3478", "stun:b.example.org:19302"]}])")
        << "stun://a.example.org:3478" << QStringList{} << QStringList{"stun:b.example.org:19302"};
    QTest::newRow("turn udp and tcp, credentials encoded")
        << servers(R"([{"urls": ["turn:relay.example.org:3478?transport=udp",
                                  "turn:relay.example.org:3478?transport=tcp"],
                        "username": "1700000000:alice", "credential": "p@ss/w:rd"}])")
        << QString()
        << QStringList{"turn://1700000000%3Aalice:p%40ss%2Fw%3Ard@relay.example.org:3478?transport=udp",
                       "turn://1700000000%3Aalice:p%40ss%2Fw%3Ard@relay.example.org:3478?transport=tcp"}
        << QStringList{};
    QTest::newRow("turn without transport, turns")
        << servers(R"([{"urls": ["turn:relay.example.org", "turns:relay.example.org:5349?transport=tcp"],
                        "username": "u", "credential": "c"}])")
        << QString()
        << QStringList{"turn://u:c@relay.example.org", "turns://u:c@relay.example.org:5349?transport=tcp"}
        << QStringList{};
    QTest::newRow("stun and turn in one list")
        << servers(R"([{"urls": "stun:stun.example.org:3478"},
                       {"urls": "turn:relay.example.org:3478", "username": "u", "credential": "c"}])")
        << "stun://stun.example.org:3478" << QStringList{"turn://u:c@relay.example.org:3478"}
        << QStringList{};
    QTest::newRow("legacy url member") << servers(R"([{"url": "stun:stun.example.org:3478"}])")
                                       << "stun://stun.example.org:3478" << QStringList{} << QStringList{};
    QTest::newRow("forms that cannot be taken")
        << servers(R"([{"urls": ["stuns:stun.example.org:5349", "stun:[2001:db8::1]:3478",
                                  "turn:relay.example.org:3478", "http://relay.example.org",
                                  "turn:relay.example.org:3478?transport=sctp", "stun:host:99999", ""]}])")
        << QString() << QStringList{}
        << QStringList{"stuns:stun.example.org:5349",
                       "stun:[2001:db8::1]:3478",
                       "turn:relay.example.org:3478",
                       "http://relay.example.org",
                       "turn:relay.example.org:3478?transport=sctp",
                       "stun:host:99999",
                       ""};
}

void TestIceServers::mapsBrowserForms() {
    QFETCH(QJsonArray, iceServers);
    QFETCH(QString, stun);
    QFETCH(QStringList, turn);
    QFETCH(QStringList, skipped);
    const auto settings = mapIceServers(iceServers);
    QCOMPARE(settings.stunServer.value_or(QString()), stun);
    QCOMPARE(settings.turnServers, turn);
    QCOMPARE(settings.skipped, skipped);
}

void TestIceServers::connectionTakesTheMappedServers() {
    MediaDevices devices;
    const auto iceServers = servers(R"([{"urls": ["stun:127.0.0.1:3478", "turn:127.0.0.1:3478?transport=udp",
                                                  "turns:127.0.0.1:5349?transport=tcp"],
                                         "username": "u", "credential": "c"}])");
    PeerConnection connection(devices, {{QStringLiteral("iceServers"), iceServers}});
    QCOMPARE(connection._stunServerInUse(), QStringLiteral("stun://127.0.0.1:3478"));
    QCOMPARE(
        connection.iceServerSettings().turnServers,
        (QStringList{"turn://u:c@127.0.0.1:3478?transport=udp", "turns://u:c@127.0.0.1:5349?transport=tcp"}));
    QVERIFY(connection.iceServerSettings().skipped.isEmpty());

    PeerConnection plain(devices, {});
    QVERIFY(plain._stunServerInUse().isEmpty());
}

void TestIceServers::candidateLines_data() {
    QTest::addColumn<QString>("text");
    QTest::addColumn<QString>("normalised");
    const QString host = QStringLiteral("candidate:1 1 UDP 2015363327 127.0.0.1 50000 typ host");
    QTest::newRow("host") << host << host;
    QTest::newRow("with a= prefix") << QStringLiteral("a=") + host << host;
    QTest::newRow("relay with extensions")
        << "candidate:3 1 udp 41885439 203.0.113.5 61000 typ relay raddr 0.0.0.0 rport 0 generation 0"
        << "candidate:3 1 udp 41885439 203.0.113.5 61000 typ relay raddr 0.0.0.0 rport 0 generation 0";
    QTest::newRow("tcp") << "candidate:4 1 TCP 1015021823 127.0.0.1 9 typ host tcptype active"
                         << "candidate:4 1 TCP 1015021823 127.0.0.1 9 typ host tcptype active";
    QTest::newRow("empty") << QString() << QString();
    QTest::newRow("garbage") << QStringLiteral("not a candidate") << QString();
    QTest::newRow("unknown type") << QStringLiteral("candidate:1 1 UDP 1 127.0.0.1 5 typ weird") << QString();
    QTest::newRow("line break inside") << host + QStringLiteral("\r\na=candidate:2") << QString();
}

void TestIceServers::candidateLines() {
    QFETCH(QString, text);
    QFETCH(QString, normalised);
    QString result;
    QCOMPARE(isCandidateLine(text, &result), !normalised.isEmpty());
    QCOMPARE(result, normalised);
}

QTEST_GUILESS_MAIN(TestIceServers)
#include "tst_ice_servers.moc"
