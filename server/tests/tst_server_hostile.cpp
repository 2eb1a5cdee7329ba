/*
 * Checks that a running server withstands malformed, oversized, excessive and stalled input
 * without harming other users or going down. Each test starts a server with a 1000 ms request
 * deadline and the users mallory and victim, and talks to it through the test client helpers. The
 * WebSocket tests expect bad frames to get error replies or close only the offending socket, and
 * per-user socket caps to leave other users alone; the HTTP test sends oversized bodies, deep
 * JSON, garbage, huge headers and an unfinished request, then checks the server still serves.
 */
#include "server_fixture.h"

namespace tolvane::test {
namespace {

class HostileTest : public ServerFixture {
protected:
    // A short deadline lets the stalled request in HostileHttpRequests be cut off well within
    // waitLimit.
    void adjust(ServerOptions& o) override { o.requestTimeout = std::chrono::milliseconds(1000); }
    void SetUp() override {
        ServerFixture::SetUp();
        addUser("mallory");
        addUser("victim");
    }
    // Consumes the session.ready greeting so later next() calls see only replies to the test's own
    // frames.
    std::unique_ptr<TestSocket> online(const std::string& username) {
        auto socket = connect(login(username));
        EXPECT_EQ(socket->next()["type"], "session.ready");
        return socket;
    }
};

std::string nested(int depth) {
    // depth 3 gives "[[[]]]": depth levels of empty arrays.
    return std::string(depth, '[') + std::string(depth, ']');
}

TEST_F(HostileTest, BadFramesAreRefusedAndTheSocketStaysUsable) {
    auto m = online("mallory");
    struct Case {
        std::string frame;
        const char* code;
    };
    // Each frame's reply is read before the next is sent, so replies pair with frames; the last
    // case nests 500 arrays inside an otherwise valid object.
    const Case cases[] = {
        {"hello", "INVALID_MESSAGE"},
        {"[1,2]", "INVALID_MESSAGE"},
        {"42", "INVALID_MESSAGE"},
        {R"({"callId":"x"})", "INVALID_MESSAGE"},
        {R"({"type":7})", "INVALID_MESSAGE"},
        {R"({"type":"call.start","calleeId":"2"})", "INVALID_MESSAGE"},
        {R"({"type":"call.start","calleeId":2.5})", "INVALID_MESSAGE"},
        {R"({"type":"call.answer","callId":12})", "INVALID_MESSAGE"},
        {R"({"type":"signal"})", "INVALID_MESSAGE"},
        {R"({"type":"call.hijack","callId":"x"})", "UNKNOWN_TYPE"},
        {R"({"type":"call.end","callId":"no-such-call"})", "CALL_NOT_FOUND"},
        {R"({"type":"x","deep":)" + nested(500) + "}", "INVALID_MESSAGE"},
    };
    for (const auto& c : cases) {
        m->sendText(c.frame);
        auto reply = m->next();
        EXPECT_EQ(reply["type"], "error") << c.frame;
        EXPECT_EQ(reply["code"], c.code) << c.frame;
        EXPECT_TRUE(reply["message"].is_string());
    }
    // Content valid as text is still refused when sent as a binary frame, and the socket stays
    // open afterwards.
    m->sendBinary(R"({"type":"call.start","calleeId":2})");
    EXPECT_EQ(m->next()["code"], "INVALID_MESSAGE");
    EXPECT_TRUE(m->isOpen());
}

TEST_F(HostileTest, OversizedFrameClosesOnlyThatSocket) {
    auto v = online("victim");
    auto m = online("mallory");
    // Padding of 70 * 1024 = 71680 bytes must exceed the server's frame limit and 60 * 1024 =
    // 61440 must not, so the limit lies between them; 1009 is the standard close code for a
    // message too big.
    m->sendText(R"({"type":"x","pad":")" + std::string(70 * 1024, 'a') + "\"}");
    EXPECT_EQ(m->waitClosed(), 1009) << "close code: message too big";
    // victim may see mallory's presence change, which is skipped; anything else pending would
    // fail.
    v->expectNothingPending(true);
    // A frame just under the limit is still read (and refused for its unknown type).
    auto m2 = online("mallory");
    m2->sendText(R"({"type":"x","pad":")" + std::string(60 * 1024, 'a') + "\"}");
    EXPECT_EQ(m2->next()["code"], "UNKNOWN_TYPE");
}

TEST_F(HostileTest, SocketsPerUserAreCapped) {
    const auto token = login("mallory");
    std::vector<std::unique_ptr<TestSocket>> sockets;
    // Sixteen sockets on one token are accepted; the seventeenth handshake is refused with 429.
    for (int i = 0; i < 16; ++i) {
        sockets.push_back(connect(token));
        EXPECT_EQ(sockets.back()->next()["type"], "session.ready");
    }
    EXPECT_EQ(handshakeStatus(port(), "Bearer " + token), 429);
    EXPECT_EQ(handshakeStatus(port(), "Bearer " + login("victim")), 101) << "other users are not affected";
    // The server frees the slot asynchronously after the close, so the handshake is retried every
    // 20 ms until it succeeds or waitLimit passes.
    sockets.back()->close();
    // Once the server has let go of one, a new socket is accepted again.
    const auto deadline = std::chrono::steady_clock::now() + waitLimit;
    int status = 0;
    while (std::chrono::steady_clock::now() < deadline &&
           (status = handshakeStatus(port(), "Bearer " + token)) != 101)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_EQ(status, 101);
}

TEST_F(HostileTest, HostileHttpRequests) {
    auto token = login("mallory");
    // A 200 * 1024 byte phone number gives a body too large for the server, refused with 413 and a
    // JSON error.
    auto huge = httpRequest(port(), "POST", "/api/contacts", token,
                            R"({"phone":")" + std::string(200 * 1024, '1') + "\"}");
    EXPECT_EQ(huge.status, 413);
    EXPECT_EQ(huge.json()["error"], "Request body too large");

    // 5000 nested arrays are refused as invalid JSON with 400, not by failing the connection.
    auto deep = httpRequest(port(), "POST", "/api/auth/login", {}, nested(5000));
    EXPECT_EQ(deep.status, 400);
    EXPECT_EQ(deep.json()["error"], "Request body is not valid JSON");

    // A 10000-character username is treated like an unknown user, 401, not a malformed request.
    auto longName = httpRequest(port(), "POST", "/api/auth/login", {},
                                R"({"username":")" + std::string(10000, 'm') + R"(","password":"x"})");
    EXPECT_EQ(longName.status, 401);

    // A first line that is not HTTP gets 400 and a closed connection.
    auto garbage = rawExchange(port(), "HELLO THERE\r\n\r\n");
    EXPECT_NE(garbage.find("400 Bad Request"), std::string::npos) << garbage;

    // A 64 * 1024 byte header field draws a 431 status.
    auto bigHeader = rawExchange(
        port(), "GET /api/me HTTP/1.1\r\nHost: x\r\nX-Pad: " + std::string(64 * 1024, 'p') + "\r\n\r\n");
    EXPECT_NE(bigHeader.find("431"), std::string::npos) << bigHeader.substr(0, 200);

    // A request that never completes is cut off by the request deadline, without an answer.
    auto slow = rawExchange(port(), "GET /api/me HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Slow: ");
    EXPECT_EQ(slow, "");

    // Upgrades elsewhere than /ws are not offered.
    auto elsewhere =
        rawExchange(port(), "GET /api/me HTTP/1.1\r\nHost: x\r\nConnection: Upgrade\r\nUpgrade: websocket\r\n"
                            "Sec-WebSocket-Version: 13\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"
                            "Authorization: Bearer " +
                                token + "\r\n\r\n");
    EXPECT_NE(elsewhere.find("404 Not Found"), std::string::npos) << elsewhere;

    // The server still serves.
    EXPECT_EQ(httpRequest(port(), "GET", "/api/me", token).status, 200);
}

} // namespace
} // namespace tolvane::test
