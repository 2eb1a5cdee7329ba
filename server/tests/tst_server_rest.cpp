/*
 * End-to-end tests of the server's REST routes over HTTP: sign-in and its refusals, token checks,
 * the me and contacts views, adding contacts by phone, call history, ICE configuration, the update
 * manifest, logout, and persistence across a restart. RestTest seeds alice, bob and carol, makes
 * bob a contact of alice and signs alice in, so most tests act as alice with token. ThrottleTest
 * lowers the allowed sign-in failures to 3, and IceTest sets STUN and TURN options so credentials
 * can be checked against the crypto helpers. Seeding goes through the fixture and store(); results
 * are checked only through HTTP replies and the WebSocket client.
 */
#include <fstream>

#include "crypto.h"
#include "server_fixture.h"

namespace tolvane::test {
namespace {

class RestTest : public ServerFixture {
protected:
    void SetUp() override {
        ServerFixture::SetUp();
        alice = addUser("alice", "Alice A");
        bob = addUser("bob", "Bob B");
        carol = addUser("carol", "Carol C");
        addContact(alice, bob);
        token = login("alice");
    }
    std::int64_t alice = 0, bob = 0, carol = 0;
    std::string token;
};

// The token has 64 characters, differs from the one SetUp got, and the reply never echoes the
// password.
TEST_F(RestTest, LoginReturnsTokenAndUser) {
    auto reply = httpRequest(port(), "POST", "/api/auth/login", {},
                             R"({"username":"alice","password":")" + testPassword + R"("})");
    ASSERT_EQ(reply.status, 200);
    auto json = reply.json();
    ASSERT_TRUE(json["token"].is_string());
    EXPECT_EQ(json["token"].as_string().size(), 64u);
    EXPECT_NE(json["token"].as_string(), token) << "every sign-in gets a fresh token";
    EXPECT_EQ(json["user"], (bj::object{{"id", alice}, {"username", "alice"}, {"displayName", "Alice A"}}));
    EXPECT_EQ(reply.body.find(testPassword), std::string::npos);
}

// A wrong password and an unknown user get the same 401 text; a missing or non-string field, a
// non-object body and unparsable or empty bodies get 400.
TEST_F(RestTest, LoginRefusals) {
    struct Case {
        const char* body;
        int status;
        const char* error;
    };
    const Case cases[] = {
        {R"({"username":"alice","password":"wrong"})", 401, "Invalid username or password"},
        {R"({"username":"nobody","password":"correct horse battery"})", 401, "Invalid username or password"},
        {R"({"username":"alice"})", 400, "Username and password are required"},
        {R"({"username":5,"password":"x"})", 400, "Username and password are required"},
        {R"(["alice","x"])", 400, "Request body is not a JSON object"},
        {"username=alice", 400, "Request body is not valid JSON"},
        {"", 400, "Request body is not valid JSON"},
    };
    for (const auto& c : cases) {
        auto reply = httpRequest(port(), "POST", "/api/auth/login", {}, std::string(c.body));
        EXPECT_EQ(reply.status, c.status) << c.body;
        EXPECT_EQ(reply.json()["error"], c.error) << c.body;
    }
}

// Each route is tried with no token, a short token and a well-formed 64-character token never
// issued; all get 401. A "{}" body goes only with a token.
TEST_F(RestTest, RoutesNeedAValidToken) {
    const std::pair<const char*, const char*> routes[] = {
        {"GET", "/api/me"},         {"GET", "/api/contacts"},
        {"POST", "/api/contacts"},  {"GET", "/api/calls/history"},
        {"GET", "/api/config/ice"}, {"POST", "/api/auth/logout"},
    };
    for (const auto& [method, path] : routes) {
        for (const std::optional<std::string>& bad :
             {std::optional<std::string>(), std::optional<std::string>("0000"),
              std::optional<std::string>(std::string(64, 'a'))}) {
            auto reply =
                httpRequest(port(), method, path, bad, bad ? std::optional<std::string>("{}") : std::nullopt);
            EXPECT_EQ(reply.status, 401) << method << " " << path;
            EXPECT_EQ(reply.json()["error"], "Unauthorized");
        }
    }
    // Unknown paths give 404 and known paths with a wrong method give 405; GET on the login route
    // gives 405 without any token.
    EXPECT_EQ(httpRequest(port(), "GET", "/api/nothing", token).status, 404);
    EXPECT_EQ(httpRequest(port(), "GET", "/", token).status, 404);
    EXPECT_EQ(httpRequest(port(), "DELETE", "/api/me", token).status, 405);
    EXPECT_EQ(httpRequest(port(), "GET", "/api/auth/login").status, 405);
}

// Replies are compared whole, so an extra or missing field fails; bob is offline with null avatar
// and lastSeen because no socket of his is open.
TEST_F(RestTest, MeAndContactsShapes) {
    auto me = httpRequest(port(), "GET", "/api/me", token);
    ASSERT_EQ(me.status, 200);
    EXPECT_EQ(
        me.json(),
        (bj::object{{"user", bj::object{{"id", alice}, {"username", "alice"}, {"displayName", "Alice A"}}}}));

    auto contacts = httpRequest(port(), "GET", "/api/contacts", token);
    ASSERT_EQ(contacts.status, 200);
    EXPECT_EQ(contacts.json(), (bj::object{{"contacts", bj::array{bj::object{{"id", bob},
                                                                             {"username", "bob"},
                                                                             {"displayName", "Bob B"},
                                                                             {"avatar", nullptr},
                                                                             {"presence", "offline"},
                                                                             {"lastSeen", nullptr}}}}}));
    // Each user reads only their own list.
    auto carolContacts = httpRequest(port(), "GET", "/api/contacts", login("carol"));
    EXPECT_EQ(carolContacts.json(), (bj::object{{"contacts", bj::array{}}}));
}

TEST_F(RestTest, AddContactByPhone) {
    auto post = [&](const std::string& body) {
        return httpRequest(port(), "POST", "/api/contacts", token, body);
    };
    // Typed with spaces and dashes, found by its E.164 form.
    std::string typed = phoneOf("carol");
    typed.insert(2, " ").insert(6, "-");
    auto added = post(bj::serialize(bj::object{{"phone", typed}}));
    ASSERT_EQ(added.status, 201) << added.body;
    auto contact = added.json()["contact"].as_object();
    EXPECT_EQ(contact["id"], carol);
    EXPECT_EQ(contact["displayName"], "Carol C");
    EXPECT_EQ(contact["presence"], "offline");

    struct Case {
        std::string body;
        int status;
        const char* error;
    };
    // These run after carol was added, so her number now gives 409; own number 400, an unused
    // well-formed number 404, free text and a non-string or missing phone 400, an array body 400.
    const Case cases[] = {
        {bj::serialize(bj::object{{"phone", phoneOf("carol")}}), 409, "Already in your contacts"},
        {bj::serialize(bj::object{{"phone", phoneOf("alice")}}), 400, "You cannot add yourself"},
        {R"({"phone":"+15559999999"})", 404, "User not found"},
        {R"({"phone":"call me"})", 400, "Enter the phone number in international format, e.g. +15551234567"},
        {R"({"phone":15551234567})", 400, "A phone number is required"},
        {R"({})", 400, "A phone number is required"},
        {"[]", 400, "Request body is not a JSON object"},
    };
    for (const auto& c : cases) {
        auto reply = post(c.body);
        EXPECT_EQ(reply.status, c.status) << c.body;
        EXPECT_EQ(reply.json()["error"], c.error) << c.body;
    }
    // The refused attempts added nothing: exactly bob and carol remain, in that order.
    auto contacts = httpRequest(port(), "GET", "/api/contacts", token).json()["contacts"].as_array();
    ASSERT_EQ(contacts.size(), 2u);
    EXPECT_EQ(contacts[0].as_object().at("id"), bob);
    EXPECT_EQ(contacts[1].as_object().at("id"), carol);
}

TEST_F(RestTest, HistoryNewestFirstForBothParties) {
    // The records carry empty name fields, yet the reply below carries display names.
    store().addCall({"call-1", alice, "", bob, "", "2024-05-01T10:00:00.000Z", "answered"});
    store().addCall({"call-2", bob, "", alice, "", "2024-05-02T10:00:00.000Z", "missed"});
    store().addCall({"call-3", bob, "", carol, "", "2024-05-03T10:00:00.000Z", "declined"});
    auto reply = httpRequest(port(), "GET", "/api/calls/history", token);
    ASSERT_EQ(reply.status, 200);
    auto calls = reply.json()["calls"].as_array();
    // call-3 involves neither side as alice, so only her two calls are listed, newest by start
    // time first.
    ASSERT_EQ(calls.size(), 2u) << "carol's call with bob is not alice's business";
    EXPECT_EQ(calls[0], (bj::object{{"id", "call-2"},
                                    {"callerId", bob},
                                    {"callerName", "Bob B"},
                                    {"calleeId", alice},
                                    {"calleeName", "Alice A"},
                                    {"startTime", "2024-05-02T10:00:00.000Z"},
                                    {"status", "missed"}}));
    EXPECT_EQ(calls[1].as_object().at("id"), "call-1");
}

TEST_F(RestTest, IceServersEmptyWithoutFlags) {
    // Without STUN or TURN options the list is empty, not missing.
    auto reply = httpRequest(port(), "GET", "/api/config/ice", token);
    ASSERT_EQ(reply.status, 200);
    EXPECT_EQ(reply.json(), (bj::object{{"iceServers", bj::array{}}}));
}

TEST_F(RestTest, UpdateManifestServedAsIsOrEmpty) {
    // With no manifest configured the route answers 200 with "{}" and needs no token.
    auto none = httpRequest(port(), "GET", "/api/updates/latest");
    EXPECT_EQ(none.status, 200);
    EXPECT_EQ(none.body, "{}");

    const auto manifest = (dir / "latest.json").string();
    const std::string content =
        R"({"version":"0.2.0","windows":{"url":"/downloads/tolvane-0.2.0.msi","size":12}})";
    // The manifest option takes effect only after restart(); the file is then served byte for
    // byte.
    std::ofstream(manifest) << content;
    options.updateManifest = manifest;
    restart();
    auto served = httpRequest(port(), "GET", "/api/updates/latest");
    EXPECT_EQ(served.status, 200);
    EXPECT_EQ(served.body, content);

    // No restart follows, so the file is read again for this request; unparsable content gives
    // 503.
    std::ofstream(manifest) << "{ broken";
    auto broken = httpRequest(port(), "GET", "/api/updates/latest");
    EXPECT_EQ(broken.status, 503);
    EXPECT_EQ(broken.json()["error"], "Update information is unavailable");
}

TEST_F(RestTest, LogoutRevokesOnlyThatToken) {
    // A second sign-in for alice, which logout of token must leave working.
    auto other = login("alice");
    auto socket = connect(token);
    socket->nextOfType("session.ready");
    auto reply = httpRequest(port(), "POST", "/api/auth/logout", token);
    EXPECT_EQ(reply.status, 200);
    EXPECT_EQ(reply.body, "{}");
    EXPECT_EQ(httpRequest(port(), "GET", "/api/me", token).status, 401);
    EXPECT_EQ(httpRequest(port(), "GET", "/api/me", other).status, 200);
    // The server also closes an open socket of the revoked token with 1000 and refuses new
    // handshakes with it.
    EXPECT_EQ(socket->waitClosed(), 1000) << "a socket opened with a revoked token is closed";
    EXPECT_EQ(handshakeStatus(port(), "Bearer " + token), 401);
}

TEST_F(RestTest, DataAndTokensSurviveARestart) {
    auto other = login("bob");
    store().addCall({"call-1", alice, "", bob, "", "2024-05-01T10:00:00.000Z", "answered"});
    // bob's token is revoked before the restart to show revocation is stored, not kept only in
    // memory.
    ASSERT_EQ(httpRequest(port(), "POST", "/api/auth/logout", other).status, 200);
    restart();
    EXPECT_EQ(httpRequest(port(), "GET", "/api/me", token).status, 200);
    EXPECT_EQ(httpRequest(port(), "GET", "/api/me", other).status, 401) << "logout is permanent";
    // alice's token, her one contact and her one call all come back from the database after
    // restart().
    EXPECT_EQ(httpRequest(port(), "GET", "/api/contacts", token).json()["contacts"].as_array().size(), 1u);
    EXPECT_EQ(httpRequest(port(), "GET", "/api/calls/history", token).json()["calls"].as_array().size(), 1u);
    EXPECT_FALSE(login("carol").empty());
}

class ThrottleTest : public ServerFixture {
protected:
    // Three failed sign-ins are allowed before throttling starts.
    void adjust(ServerOptions& o) override { o.loginFailuresAllowed = 3; }
};

TEST_F(ThrottleTest, RepeatedFailuresAreThrottledPerUsernameAndAddress) {
    addUser("dave");
    for (int i = 0; i < 3; ++i)
        EXPECT_EQ(httpRequest(port(), "POST", "/api/auth/login", {}, R"({"username":"dave","password":"no"})")
                      .status,
                  401);
    // Now even the right password is refused, and so is any other name from this address.
    auto blocked = httpRequest(port(), "POST", "/api/auth/login", {},
                               R"({"username":"dave","password":")" + testPassword + R"("})");
    EXPECT_EQ(blocked.status, 429);
    EXPECT_EQ(blocked.json()["error"], "Too many failed sign-in attempts. Try again later.");
    // erin is not a user, yet is refused with 429 rather than 401, since the address itself is now
    // throttled.
    EXPECT_EQ(
        httpRequest(port(), "POST", "/api/auth/login", {}, R"({"username":"erin","password":"no"})").status,
        429);
}

class IceTest : public ServerFixture {
protected:
    void adjust(ServerOptions& o) override {
        o.stunUrls = {"stun:stun.example.org:3478"};
        o.turnUrls = {"turn:turn.example.org:3478?transport=udp", "turns:turn.example.org:5349"};
        o.turnSecret = "north-wind";
        o.turnCredentialLifetime = std::chrono::hours(2);
    }
};

TEST_F(IceTest, TurnCredentialsInRestForm) {
    // RFC 2202 test case 2 pins the HMAC-SHA1 and base64 steps.
    EXPECT_EQ(crypto::hmacSha1Base64("Jefe", "what do ya want for nothing?"), "7/zfauXrL6LSdBbV8YTfnCWafHk=");
    // The username is the two numbers joined by a colon, and the credential is the HMAC of that
    // username under the secret.
    auto fixed = crypto::turnCredential("north-wind", 1700000000, 42);
    EXPECT_EQ(fixed.username, "1700000000:42");
    EXPECT_EQ(fixed.credential, crypto::hmacSha1Base64("north-wind", "1700000000:42"));

    const auto id = addUser("frank");
    // Sampled before the request, so the expiry must be at least before plus the 2 h lifetime,
    // 7200 seconds.
    const auto before =
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
            .count();
    auto servers =
        httpRequest(port(), "GET", "/api/config/ice", login("frank")).json()["iceServers"].as_array();
    ASSERT_EQ(servers.size(), 2u);
    EXPECT_EQ(servers[0], (bj::object{{"urls", bj::array{"stun:stun.example.org:3478"}}}));
    auto turn = servers[1].as_object();
    EXPECT_EQ(turn["urls"],
              (bj::array{"turn:turn.example.org:3478?transport=udp", "turns:turn.example.org:5349"}));
    const std::string username(turn["username"].as_string());
    const auto colon = username.find(':');
    ASSERT_NE(colon, std::string::npos);
    // The part after the colon is the signed-in user's id; the part before it is read as the
    // expiry.
    EXPECT_EQ(username.substr(colon + 1), std::to_string(id));
    const auto expiry = std::stoll(username.substr(0, colon));
    EXPECT_GE(expiry, before + 7200);
    EXPECT_EQ(turn["credential"], crypto::hmacSha1Base64("north-wind", username).c_str());
}

} // namespace
} // namespace tolvane::test
