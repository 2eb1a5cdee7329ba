/*
 * Tests ApiService against a scripted local HTTP server. Each test registers replies by method and
 * path, runs the call to completion through runTask, and checks either the decoded result or which
 * of three exception types it ended with, along with the requests the server recorded. A data
 * table covers status codes, bodies and broken replies; further tests cover request headers, base
 * URL handling, one connection per request and the two time limits, with a raw socket used to
 * leave a handshake hanging.
 */
#include "fake_call_server.h"
#include "task_runner.h"

#include "models/json.h"
#include "services/api_service.h"

#include <QJsonDocument>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTest>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

using namespace tolvane;
using namespace tolvane::test;
using namespace std::chrono_literals;
using namespace Qt::StringLiterals;

namespace {

// Short limits keep the time-out cases quick; the others never get near them.
const ApiTimings quick{5s, 5s};

// success means no exception was thrown; the other three correspond to the exception types
// outcomeOf catches.
enum class Outcome { success, api, malformed, transport };

// What one call ended with, so table rows can state it in one place.
struct Result {
    Outcome outcome = Outcome::success;
    QString message;
    // Filled only for an ApiException, and even then it may be empty.
    std::optional<int> status;
};

// Runs the task to its end and maps the result; an exception of any other type propagates out of
// the test slot.
template <typename T> Result outcomeOf(QCoro::Task<T> task) {
    try {
        // The task's value, if it has one, is discarded, since only whether and how it failed
        // matters here.
        runTask(std::move(task));
        return {};
    } catch (const ApiException& e) {
        return {Outcome::api, e.message(), e.statusCode()};
    } catch (const MalformedDataError& e) {
        return {Outcome::malformed, QString::fromUtf8(e.what()), std::nullopt};
    } catch (const TransportError& e) {
        return {Outcome::transport, QString::fromUtf8(e.what()), std::nullopt};
    }
}

// Any name not listed, such as "latest", falls through to latestUpdate, which takes no token.
Result call(const ApiService& api, const QString& operation) {
    if (operation == u"me") {
        return outcomeOf(api.me(u"tok"_s));
    }
    if (operation == u"logout") {
        return outcomeOf(api.logout(u"tok"_s));
    }
    if (operation == u"contacts") {
        return outcomeOf(api.contacts(u"tok"_s));
    }
    if (operation == u"iceServers") {
        return outcomeOf(api.iceServers(u"tok"_s));
    }
    return outcomeOf(api.latestUpdate());
}

// Must match call: the reply is registered under this path and requests are counted by it.
QString pathOf(const QString& operation) {
    if (operation == u"me") {
        return u"/api/me"_s;
    }
    if (operation == u"logout") {
        return u"/api/auth/logout"_s;
    }
    if (operation == u"contacts") {
        return u"/api/contacts"_s;
    }
    if (operation == u"iceServers") {
        return u"/api/config/ice"_s;
    }
    return u"/api/updates/latest"_s;
}

// Among the table's operations, only logout is sent as a POST.
QByteArray methodOf(const QString& operation) {
    return operation == u"logout" ? "POST" : "GET";
}

// A missing or non-JSON body yields an empty object.
QJsonObject bodyOf(const RecordedRequest& request) {
    return QJsonDocument::fromJson(request.body).object();
}

} // namespace

class TestApiService : public QObject {
    Q_OBJECT
private Q_SLOTS:
    // A fresh server per test, so scripted replies and recorded requests do not carry over.
    void init() { _server = std::make_unique<FakeCallServer>(); }
    void cleanup() { _server.reset(); }

    // Pins the limits a default-constructed ApiTimings carries.
    void defaultTimings() {
        const ApiTimings timings;
        QCOMPARE(timings.connect, 8000ms);
        QCOMPARE(timings.responseHead, 10000ms);
    }

    void replies_data() {
        QTest::addColumn<QString>("operation");
        QTest::addColumn<ScriptedReply>("reply");
        QTest::addColumn<Outcome>("outcome");
        QTest::addColumn<QString>("message");
        QTest::addColumn<int>("status"); // -1: none

        const QString unavailable = apiTexts::serverUnavailable;
        const QString invalid = apiTexts::invalidResponse;
        const QString serverError = apiTexts::serverError;
        const QJsonObject user{{u"id"_s, 1}, {u"username"_s, u"ann"_s}, {u"displayName"_s, u"Ann"_s}};

        QTest::newRow("me") << u"me"_s << ScriptedReply::json(200, QJsonObject{{u"user"_s, user}})
                            << Outcome::success << QString() << -1;
        // A 2xx with no body succeeds for an operation that needs no data, but is malformed for
        // one that reads a field.
        QTest::newRow("empty 2xx: logout succeeds")
            << u"logout"_s << ScriptedReply::raw(204, {}, {}) << Outcome::success << QString() << -1;
        QTest::newRow("empty 2xx: me lacks the user")
            << u"me"_s << ScriptedReply::raw(200, {}) << Outcome::malformed << QString() << -1;
        QTest::newRow("401 with error text")
            << u"me"_s << ScriptedReply::json(401, QJsonObject{{u"error"_s, u"Invalid token"_s}})
            << Outcome::api << u"Invalid token"_s << 401;
        // With no error text, the generic serverError message is used and the status is still
        // kept.
        QTest::newRow("401 with empty body")
            << u"me"_s << ScriptedReply::raw(401, {}) << Outcome::api << serverError << 401;
        // A null error counts as having no error text.
        QTest::newRow("500 with null error") << u"latest"_s << ScriptedReply::raw(500, R"({"error":null})")
                                             << Outcome::api << serverError << 500;
        QTest::newRow("429 with error text")
            << u"logout"_s << ScriptedReply::raw(429, R"({"error":"Too many attempts"})") << Outcome::api
            << u"Too many attempts"_s << 429;
        // Qt files a 407 among its proxy failures and a challenged 401 among its authentication
        // ones; both are still plain error replies of the server.
        QTest::newRow("407 with error text")
            << u"me"_s << ScriptedReply::raw(407, R"({"error":"Proxy login needed"})") << Outcome::api
            << u"Proxy login needed"_s << 407;
        QTest::newRow("401 with a challenge") << u"me"_s <<
            [] {
                ScriptedReply r = ScriptedReply::raw(401, R"({"error":"Invalid token"})");
                r.headers.emplaceBack("WWW-Authenticate", "Bearer");
                return r;
            }() << Outcome::api << u"Invalid token"_s
                                              << 401;
        QTest::newRow("500 without error")
            << u"me"_s << ScriptedReply::raw(500, R"({"detail":"x"})") << Outcome::api << serverError << 500;
        // The 302 comes back as an error carrying its status rather than being followed to its
        // Location.
        QTest::newRow("redirect is not followed") << u"latest"_s << [] {
            ScriptedReply r = ScriptedReply::raw(302, {});
            r.headers.emplaceBack("Location", "/elsewhere");
            return r;
        }() << Outcome::api << serverError << 302;
        // A body that is not JSON gives invalidResponse and, unlike the JSON error rows, no
        // status, even for an error code.
        QTest::newRow("502 HTML page")
            << u"latest"_s << ScriptedReply::raw(502, "<html><body>Bad Gateway</body></html>", "text/html")
            << Outcome::api << invalid << -1;
        QTest::newRow("200 plain text")
            << u"latest"_s << ScriptedReply::raw(200, "ok", "text/plain") << Outcome::api << invalid << -1;
        // Invalid UTF-8 inside otherwise well-formed JSON gives invalidResponse with no status, in
        // a success reply and in an error reply alike.
        QTest::newRow("non-UTF-8 body") << u"latest"_s << ScriptedReply::raw(200, "{\"a\":\"\xff\xfe\"}")
                                        << Outcome::api << invalid << -1;
        QTest::newRow("non-UTF-8 error body")
            << u"me"_s << ScriptedReply::raw(401, "{\"error\":\"\xc3\x28\"}") << Outcome::api << invalid
            << -1;
        // Valid JSON that is not an object is malformed whatever the status: an array fails this
        // way on 200 and on 404.
        QTest::newRow("200 JSON array")
            << u"latest"_s << ScriptedReply::raw(200, "[]") << Outcome::malformed << QString() << -1;
        QTest::newRow("404 JSON array")
            << u"latest"_s << ScriptedReply::raw(404, "[1]") << Outcome::malformed << QString() << -1;
        // An error field of the wrong type is malformed rather than falling back to serverError.
        QTest::newRow("error that is not a string")
            << u"me"_s << ScriptedReply::raw(400, R"({"error":{"code":1}})") << Outcome::malformed
            << QString() << -1;
        QTest::newRow("contacts not an array")
            << u"contacts"_s << ScriptedReply::raw(200, R"({"contacts":{}})") << Outcome::malformed
            << QString() << -1;
        QTest::newRow("ice server entry not an object")
            << u"iceServers"_s << ScriptedReply::raw(200, R"({"iceServers":["stun:x"]})")
            << Outcome::malformed << QString() << -1;
        // A connection closed with nothing sent reads as serverUnavailable, for a GET and a POST
        // alike.
        QTest::newRow("closed before any reply")
            << u"me"_s << ScriptedReply::closing() << Outcome::api << unavailable << -1;
        QTest::newRow("POST closed before any reply")
            << u"logout"_s << ScriptedReply::closing() << Outcome::api << unavailable << -1;
        // Content-Length promises far more than the body holds, so the body is never completed;
        // this is the row that surfaces as TransportError.
        QTest::newRow("reply cut off after the head") << u"latest"_s << [] {
            ScriptedReply r = ScriptedReply::raw(200, R"({"a":)");
            r.headers.emplaceBack("Content-Length", "100");
            return r;
        }() << Outcome::transport << QString() << -1;
    }
    void replies() {
        QFETCH(QString, operation);
        QFETCH(ScriptedReply, reply);
        QFETCH(Outcome, outcome);
        QFETCH(QString, message);
        QFETCH(int, status);
        _server->setReply(methodOf(operation), pathOf(operation), reply);

        // A temporary service per row, built with the short limits.
        const Result result = call(ApiService(_server->baseUrl(), quick), operation);
        QCOMPARE(result.outcome, outcome);
        if (outcome == Outcome::api) {
            QCOMPARE(result.message, message);
            QCOMPARE(result.status, status < 0 ? std::nullopt : std::optional(status));
        }
        // Never retried by this client. Qt's HTTP layer itself resends once on a fresh connection
        // closed before any reply, which this client cannot switch off.
        QCOMPARE(_server->requests(pathOf(operation)).size(),
                 reply.mode == ScriptedReply::Mode::close ? 2 : 1);
    }

    // Checks that each operation decodes the fields of its reply and, for the POSTs, the JSON body
    // it sends.
    void operationsReadTheirReplies() {
        const QByteArray contact = R"({"id":2,"username":"bo","displayName":"Bo","presence":"online"})";
        // The second contact has no presence field; only the first contact's presence is checked.
        _server->setReply("GET", u"/api/contacts"_s,
                          ScriptedReply::raw(200, R"({"contacts":[)" + contact +
                                                      R"(,{"id":1,"username":"al","displayName":"Al"}]})"));
        _server->setReply(
            "GET", u"/api/calls/history"_s,
            ScriptedReply::raw(200, R"({"calls":[{"id":"c1","callerId":1,"callerName":"Al","calleeId":2,
                              "calleeName":"Bo","startTime":"2024-05-01 10:00","status":"missed"}]})"));
        _server->setReply("GET", u"/api/config/ice"_s,
                          ScriptedReply::raw(200, R"({"iceServers":[{"urls":["stun:127.0.0.1:3478"]}]})"));
        _server->setReply("POST", u"/api/contacts"_s,
                          ScriptedReply::raw(201, R"({"contact":)" + contact + "}"));
        _server->setReply("POST", u"/api/auth/login"_s,
                          ScriptedReply::raw(200, R"({"token":"t1","user":{}})"));
        const ApiService api(_server->baseUrl(), quick);

        const QList<Contact> contacts = runTask(api.contacts(u"tok"_s));
        QCOMPARE(contacts.size(), 2);
        QCOMPARE(contacts[0].displayName, u"Bo"_s);
        QCOMPARE(contacts[0].presence, Presence::online);
        QCOMPARE(contacts[1].id, 1);

        const QList<CallHistoryItem> history = runTask(api.history(u"tok"_s));
        QCOMPARE(history.size(), 1);
        QCOMPARE(history[0].status, u"missed"_s);

        const QJsonArray ice = runTask(api.iceServers(u"tok"_s));
        QCOMPARE(ice.first().toObject().value(u"urls"_s).toArray().first().toString(),
                 u"stun:127.0.0.1:3478"_s);

        // addContact returns the contact from the reply, compared against the first listed one;
        // the phone number is sent as given, spaces kept.
        QCOMPARE(runTask(api.addContact(u"tok"_s, u"+49 30 1234"_s)), contacts[0]);
        QCOMPARE(bodyOf(_server->requests().last()), (QJsonObject{{u"phone"_s, u"+49 30 1234"_s}}));

        // The password is sent unchanged, with its surrounding spaces and non-ASCII letters.
        const QJsonObject login = runTask(api.login(u"ann"_s, u" pässwörd "_s));
        QCOMPARE(login.value(u"token"_s).toString(), u"t1"_s);
        QCOMPARE(bodyOf(_server->requests().last()),
                 (QJsonObject{{u"username"_s, u"ann"_s}, {u"password"_s, u" pässwörd "_s}}));
    }

    void requestHeaders() {
        _server->setReply("GET", u"/api/me"_s, ScriptedReply::raw(401, {}));
        _server->setReply("POST", u"/api/auth/login"_s, ScriptedReply::raw(401, {}));
        _server->setReply("POST", u"/api/auth/logout"_s, ScriptedReply::raw(200, {}));
        _server->setReply("GET", u"/api/updates/latest"_s, ScriptedReply::raw(200, "{}"));
        // Every reply is chosen to finish quickly; only the recorded requests matter here, so the
        // results are discarded.
        const ApiService api(_server->baseUrl(), quick);
        (void)call(api, u"me"_s);
        (void)outcomeOf(api.login(u"ann"_s, u"secret"_s));
        (void)call(api, u"logout"_s);
        (void)call(api, u"latest"_s);

        const QList<RecordedRequest> requests = _server->requests();
        // Four requests for four calls: none of these replies leads to a resend.
        QCOMPARE(requests.size(), 4);
        for (const RecordedRequest& request : requests) {
            // Both headers are on every request, including the GETs that carry no body.
            QCOMPARE(request.header("content-type"), QByteArray("application/json; charset=utf-8"));
            QCOMPARE(request.header("accept"), QByteArray("application/json"));
        }
        const RecordedRequest& me = requests[0];
        QCOMPARE(me.method, "GET");
        QCOMPARE(me.path, u"/api/me"_s);
        QCOMPARE(me.header("authorization"), QByteArray("Bearer tok"));
        QVERIFY(!me.hasBody);

        const RecordedRequest& login = requests[1];
        QCOMPARE(login.method, "POST");
        // Login and latest carry no token, so no Authorization header is sent for them.
        QCOMPARE(login.header("authorization"), std::nullopt);
        QCOMPARE(bodyOf(login), (QJsonObject{{u"username"_s, u"ann"_s}, {u"password"_s, u"secret"_s}}));

        const RecordedRequest& logout = requests[2];
        QCOMPARE(logout.header("authorization"), QByteArray("Bearer tok"));
        // For logout, a POST without data, only the emptiness of the body is checked.
        QVERIFY(logout.body.isEmpty());

        QCOMPARE(requests[3].header("authorization"), std::nullopt);
        QVERIFY(!requests[3].hasBody);
    }

    // The path is appended to the base as text, so a base with its own path keeps it: a base
    // ending in /v2 is asked for /v2/api/updates/latest.
    void urlIsBaseAndPathAsText() {
        _server->setReply("GET", u"/v2/api/updates/latest"_s, ScriptedReply::raw(200, "{}"));
        QCOMPARE(call(ApiService(_server->baseUrl() + u"/v2"_s, quick), u"latest"_s).outcome,
                 Outcome::success);

        // An unparsable base, an empty one, one with a space in the host and a non-http scheme all
        // end as invalidResponse without a status.
        for (const QString& base : {u"not a url"_s, u""_s, u"http://exa mple.com"_s, u"ftp://127.0.0.1"_s}) {
            const Result result = call(ApiService(base, quick), u"latest"_s);
            QCOMPARE(result.outcome, Outcome::api);
            QCOMPARE(result.message, apiTexts::invalidResponse);
            QCOMPARE(result.status, std::nullopt);
        }
    }

    // Even when the server would keep connections open, two calls use two connections, and both
    // are closed: openConnections falls to zero within ten seconds.
    void everyRequestHasItsOwnConnectionClosedAtTheEnd() {
        _server->setKeepAlive(true);
        _server->setReply("GET", u"/api/updates/latest"_s, ScriptedReply::raw(200, "{}"));
        const ApiService api(_server->baseUrl(), quick);
        QCOMPARE(call(api, u"latest"_s).outcome, Outcome::success);
        QCOMPARE(call(api, u"latest"_s).outcome, Outcome::success);
        QCOMPARE(_server->connectionCount(), 2);
        QTRY_COMPARE_WITH_TIMEOUT(_server->openConnections(), 0, 10000);
    }

    // The other limit is far beyond the task runner's, so only the limit under test can end these.
    void silentServer() {
        _server->setReply("GET", u"/api/me"_s, ScriptedReply::holding());
        // With the head limit at 300 ms and the connection limit at ten minutes, only the head
        // limit can end this request, and it reads as serverUnavailable.
        const Result result = call(ApiService(_server->baseUrl(), {10min, 300ms}), u"me"_s);
        QCOMPARE(result.outcome, Outcome::api);
        QCOMPARE(result.message, apiTexts::serverUnavailable);
        QCOMPARE(result.status, std::nullopt);
        // The timed-out request's connection is closed rather than left open.
        QTRY_COMPARE_WITH_TIMEOUT(_server->openConnections(), 0, 10000);
    }

    // The connection limit ends once the request is out; waiting for the head is the head limit's.
    void connectionLimitDoesNotCoverTheWaitForTheHead() {
        ScriptedReply slow = ScriptedReply::raw(200, "{}");
        // The reply comes 2.5 s after the request, past the 1 s connection limit but well inside
        // the 60 s head limit; success shows that the connection limit stopped counting once the
        // request was sent.
        slow.delay = 2500ms;
        _server->setReply("GET", u"/api/updates/latest"_s, slow);
        QCOMPARE(call(ApiService(_server->baseUrl(), {1000ms, 60s}), u"latest"_s).outcome, Outcome::success);
    }

    // A listener whose accept queue is full lets new connections hang in the handshake.
    void connectionNotMade() {
        // A listening socket with backlog 0 from which nothing is ever accepted.
        const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
        QVERIFY(fd >= 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        QCOMPARE(::bind(fd, reinterpret_cast<sockaddr*>(&address), length), 0);
        QCOMPARE(::listen(fd, 0), 0);
        QCOMPARE(::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length), 0);
        const quint16 port = ntohs(address.sin_port);
        std::vector<std::unique_ptr<QTcpSocket>> fillers;
        // Connects until one attempt fails to complete within 500 ms, meaning the queue is full;
        // sixteen successful fillers fail the test.
        for (;;) {
            auto filler = std::make_unique<QTcpSocket>();
            filler->connectToHost(QHostAddress::LocalHost, port);
            const bool connected = filler->waitForConnected(500);
            // Each filler, the one that did not connect included, stays alive in the vector until
            // the test ends.
            fillers.push_back(std::move(filler));
            if (!connected) {
                break;
            }
            QVERIFY(fillers.size() < 16);
        }

        // With a 300 ms connection limit and a ten-minute head limit, the hanging handshake can
        // only end through the connection limit.
        const Result result =
            call(ApiService(u"http://127.0.0.1:%1"_s.arg(port), {300ms, 10min}), u"latest"_s);
        ::close(fd);
        QCOMPARE(result.outcome, Outcome::api);
        QCOMPARE(result.message, apiTexts::serverUnavailable);
        QCOMPARE(result.status, std::nullopt);
    }

    void unreachable_data() {
        QTest::addColumn<QString>("baseUrl");
        // Listening and then closing at once gives a local port that has no listener.
        QTcpServer closed;
        QVERIFY(closed.listen(QHostAddress::LocalHost));
        const quint16 port = closed.serverPort();
        closed.close();
        QTest::newRow("refused port") << u"http://127.0.0.1:%1"_s.arg(port);
        // The .invalid top-level domain is reserved and never resolves.
        QTest::newRow("unresolvable host") << u"http://no-such-host.invalid"_s;
    }
    // A refused port and an unresolvable host both read as serverUnavailable with no status.
    void unreachable() {
        QFETCH(QString, baseUrl);
        const Result result = call(ApiService(baseUrl, quick), u"me"_s);
        QCOMPARE(result.outcome, Outcome::api);
        QCOMPARE(result.message, apiTexts::serverUnavailable);
        QCOMPARE(result.status, std::nullopt);
    }

    void tlsFailureIsPassedOn() {
        // The greeting sends plain HTTP bytes where a TLS handshake is expected, so the handshake
        // cannot succeed; this surfaces as TransportError rather than serverUnavailable.
        _server->setGreeting("HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\n\r\n");
        const Result result =
            call(ApiService(u"https://127.0.0.1:%1"_s.arg(_server->port()), quick), u"me"_s);
        QCOMPARE(result.outcome, Outcome::transport);
    }

private:
    std::unique_ptr<FakeCallServer> _server;
};

QTEST_MAIN(TestApiService)
#include "tst_api_service.moc"
