/*
 * Exercises the server's WebSocket signalling through ServerFixture: handshake authentication,
 * presence broadcasts, call setup and teardown, relaying of SDP and ICE messages, error codes and
 * keep-alive. SignallingTest seeds four users in two mutual contact pairs. Its helpers online,
 * ring and answered bring sockets and calls to a known point, with the messages they cause already
 * read. Tests send JSON over TestSocket, assert on the exact next message or the next of a given
 * type, and check what was stored through the HTTP call history. RingingTimeoutTest and
 * KeepAliveTest shorten server timers by overriding adjust.
 */
#include <regex>

#include "server_fixture.h"

namespace tolvane::test {
namespace {

std::string text(const bj::value& value) {
    // A missing or non-string field yields an empty string, so a lost callId shows up as a failed
    // comparison and not as an exception.
    return value.is_string() ? std::string(value.as_string()) : "";
}

// Alice and Bob have each other as contacts; Carol and Dave form a second pair.
class SignallingTest : public ServerFixture {
protected:
    void SetUp() override {
        // The base SetUp runs first so that addUser and addContact act on the fixture's server.
        ServerFixture::SetUp();
        alice = addUser("alice", "Alice A");
        bob = addUser("bob", "Bob B");
        carol = addUser("carol", "Carol C");
        dave = addUser("dave", "Dave D");
        // Contacts are added in both directions; the presence assertions depend on each side
        // watching the other.
        addContact(alice, bob);
        addContact(bob, alice);
        addContact(carol, dave);
        addContact(dave, carol);
    }

    // Opens a socket and consumes its session.ready.
    std::unique_ptr<TestSocket> online(const std::string& username) {
        auto socket = connect(login(username));
        // Reading session.ready here leaves the queue empty, so later next() calls see only
        // messages the test itself causes.
        EXPECT_EQ(socket->next()["type"], "session.ready");
        return socket;
    }

    // caller calls callee: returns the call id both sides saw.
    std::string ring(TestSocket& caller, std::int64_t calleeId, TestSocket& callee) {
        caller.send({{"type", "call.start"}, {"calleeId", calleeId}});
        // Reading by type lets presence updates that arrive around the call messages pass without
        // breaking the helper.
        auto outgoing = caller.nextOfType("call.outgoing");
        auto incoming = callee.nextOfType("call.incoming");
        EXPECT_EQ(outgoing["callId"], incoming["callId"]);
        // Two missing callIds would compare equal above; this check rejects that case.
        EXPECT_FALSE(text(outgoing["callId"]).empty());
        return text(outgoing["callId"]);
    }

    std::string answered(TestSocket& caller, std::int64_t calleeId, TestSocket& callee) {
        auto id = ring(caller, calleeId, callee);
        // The call counts as answered only once the caller has the exact call.accepted for this
        // id, so later steps start from that state.
        callee.send({{"type", "call.answer"}, {"callId", id}});
        EXPECT_EQ(caller.nextOfType("call.accepted"),
                  (bj::object{{"type", "call.accepted"}, {"callId", id}}));
        return id;
    }

    std::vector<std::string> statuses(const std::string& username) {
        std::vector<std::string> out;
        // The server keeps the order of its history list; the tests below show it newest first.
        auto calls =
            httpRequest(port(), "GET", "/api/calls/history", login(username)).json()["calls"].as_array();
        for (auto& call : calls)
            out.push_back(text(call.as_object().at("status")));
        return out;
    }

    // The ids come from addUser in SetUp; they stay 0 before it runs.
    std::int64_t alice = 0, bob = 0, carol = 0, dave = 0;
};

TEST_F(SignallingTest, HandshakeNeedsAValidBearerToken) {
    // A missing header, an unknown 64-character token and a non-Bearer scheme are all refused with
    // 401.
    EXPECT_EQ(handshakeStatus(port(), std::nullopt), 401);
    EXPECT_EQ(handshakeStatus(port(), "Bearer " + std::string(64, 'f')), 401);
    EXPECT_EQ(handshakeStatus(port(), "Basic YWxpY2U6eA=="), 401);
    const auto token = login("alice");
    EXPECT_EQ(handshakeStatus(port(), "Bearer " + token), 101);
    // The scheme name is matched without regard to case; 101 is the WebSocket upgrade.
    EXPECT_EQ(handshakeStatus(port(), "bearer " + token), 101);
}

// Browsers cannot set headers on a WebSocket and offer the token as a subprotocol instead.
TEST_F(SignallingTest, HandshakeTakesTheTokenAsASubprotocol) {
    const auto token = login("alice");
    const std::string wrong(64, 'f');
    struct Case {
        std::optional<std::string> authorization, protocols;
        int status;
        std::string protocol;
    };
    // The token is found in the subprotocol list in either position and with or without a space
    // after the comma, and a successful answer always names tolvane.v1.
    const Case cases[] = {
        {std::nullopt, "tolvane.v1, bearer." + token, 101, "tolvane.v1"},
        {std::nullopt, "bearer." + token + ",tolvane.v1", 101, "tolvane.v1"},
        {std::nullopt, "tolvane.v1, bearer." + wrong, 401, ""},
        {std::nullopt, "tolvane.v1", 401, ""},
        // Without ours, no offered subprotocol could be named in the answer.
        {std::nullopt, "bearer." + token, 401, ""},
        {"Bearer " + token, "tolvane.v1", 101, "tolvane.v1"},
        {"Bearer " + token, std::nullopt, 101, ""},
        // The header decides when both are given.
        {"Bearer " + wrong, "tolvane.v1, bearer." + token, 401, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.authorization.value_or("-") + " | " + c.protocols.value_or("-"));
        const auto reply = handshake(port(), c.authorization, c.protocols);
        EXPECT_EQ(reply.status, c.status);
        EXPECT_EQ(reply.protocol, c.protocol);
        // Neither a valid nor an invalid token is ever echoed in the response head, subprotocol
        // answer included.
        EXPECT_EQ(reply.head.find(token), std::string::npos);
        EXPECT_EQ(reply.head.find(wrong), std::string::npos);
        if (c.status == 101) {
            // A successful upgrade is followed at once by session.ready.
            EXPECT_NE(reply.firstMessage.find("session.ready"), std::string::npos);
        }
    }
}

TEST_F(SignallingTest, SessionReadyCarriesUserAndContacts) {
    // Bob is online first, so Alice's contact entry for him must already say online.
    auto b = online("bob");
    // This uses connect and not online so that the test reads session.ready itself.
    auto a = connect(login("alice"));
    auto ready = a->next();
    EXPECT_EQ(ready["type"], "session.ready");
    EXPECT_EQ(ready["user"], (bj::object{{"id", alice}, {"username", "alice"}, {"displayName", "Alice A"}}));
    auto contacts = ready["contacts"].as_array();
    ASSERT_EQ(contacts.size(), 1u);
    EXPECT_EQ(contacts[0].as_object().at("id"), bob);
    EXPECT_EQ(contacts[0].as_object().at("presence"), "online");
}

TEST_F(SignallingTest, PresenceFollowsSocketsAndCalls) {
    auto b = online("bob");
    auto c = online("carol");
    auto a = online("alice");
    // Alice's arrival reaches Bob as a presence change with lastSeen null while she is online.
    EXPECT_EQ(
        b->next(),
        (bj::object{
            {"type", "presence.changed"}, {"userId", alice}, {"presence", "online"}, {"lastSeen", nullptr}}));

    // A second socket of the same user changes nothing for the watchers.
    auto a2 = online("alice");
    // Presence is per user: a second socket of the same user sends nothing to the watchers.
    b->expectNothingPending();

    auto id = ring(*a, bob, *b);
    // Ringing already makes both parties busy: Alice watches Bob and gets his change, and Bob gets
    // Alice's.
    auto busy = a->nextOfType("presence.changed");
    EXPECT_EQ(busy["userId"], bob);
    EXPECT_EQ(busy["presence"], "busy");
    EXPECT_EQ(b->next()["presence"], "busy");
    a->send({{"type", "call.cancel"}, {"callId", id}});
    // Cancelling returns both to online.
    EXPECT_EQ(b->nextOfType("presence.changed")["presence"], "online");
    // Carol is no contact of either, so she hears nothing about them.
    c->expectNothingPending();

    a->close();
    // Alice still has a2 open, so closing one socket keeps her online.
    b->expectNothingPending();
    a2->close();
    auto offline = b->next();
    EXPECT_EQ(offline["type"], "presence.changed");
    EXPECT_EQ(offline["presence"], "offline");
    // Once offline, lastSeen becomes a string, and the REST contact list reports the same value.
    EXPECT_TRUE(offline["lastSeen"].is_string());
    auto contacts = httpRequest(port(), "GET", "/api/contacts", login("bob")).json()["contacts"].as_array();
    EXPECT_EQ(contacts[0].as_object().at("presence"), "offline");
    EXPECT_EQ(contacts[0].as_object().at("lastSeen"), offline["lastSeen"]);
}

TEST_F(SignallingTest, AnsweredCallNegotiatesConnectsAndEnds) {
    auto a = online("alice");
    auto b = online("bob");
    // This drops Bob's presence change so that next() below reads call.outgoing directly.
    a->nextOfType("presence.changed");

    a->send({{"type", "call.start"}, {"calleeId", bob}});
    auto outgoing = a->next();
    EXPECT_EQ(outgoing["type"], "call.outgoing");
    const auto id = text(outgoing["callId"]);
    auto incoming = b->next();
    EXPECT_EQ(incoming,
              (bj::object{
                  {"type", "call.incoming"},
                  {"callId", id},
                  {"caller", bj::object{{"id", alice}, {"username", "alice"}, {"displayName", "Alice A"}}}}));

    b->send({{"type", "call.answer"}, {"callId", id}});
    EXPECT_EQ(a->nextOfType("call.accepted"), (bj::object{{"type", "call.accepted"}, {"callId", id}}));

    const bj::object offer{{"sdp", "v=0 offer"}, {"type", "offer"}};
    a->send({{"type", "signal"}, {"callId", id}, {"description", offer}});
    EXPECT_EQ(b->nextOfType("signal"),
              (bj::object{{"type", "signal"}, {"callId", id}, {"description", offer}}));
    const bj::object answer{{"sdp", "v=0 answer"}, {"type", "answer"}};
    // Unknown fields are not relayed: Alice receives the signal without extra.
    b->send({{"type", "signal"}, {"callId", id}, {"description", answer}, {"extra", "dropped"}});
    EXPECT_EQ(a->nextOfType("signal"),
              (bj::object{{"type", "signal"}, {"callId", id}, {"description", answer}}));
    const bj::object candidate{
        {"candidate", "candidate:1 1 UDP 1 127.0.0.1 5000 typ host"}, {"sdpMid", "0"}, {"sdpMLineIndex", 0}};
    b->send({{"type", "signal"}, {"callId", id}, {"candidate", candidate}});
    EXPECT_EQ(a->nextOfType("signal"),
              (bj::object{{"type", "signal"}, {"callId", id}, {"candidate", candidate}}));
    // A candidate sent without sdpMid and sdpMLineIndex is relayed with both set to null.
    const bj::object bare{{"candidate", "candidate:2"}, {"sdpMid", nullptr}, {"sdpMLineIndex", nullptr}};
    a->send({{"type", "signal"}, {"callId", id}, {"candidate", bj::object{{"candidate", "candidate:2"}}}});
    EXPECT_EQ(b->nextOfType("signal")["candidate"], bare);

    // call.connected goes out only once both sides reported it.
    a->send({{"type", "call.connected"}, {"callId", id}});
    // One side's report alone sends nothing to anybody.
    a->expectNothingPending(true);
    b->send({{"type", "call.connected"}, {"callId", id}});
    EXPECT_EQ(a->next(), (bj::object{{"type", "call.connected"}, {"callId", id}}));
    EXPECT_EQ(b->next(), (bj::object{{"type", "call.connected"}, {"callId", id}}));

    a->send({{"type", "call.end"}, {"callId", id}});
    // The other side gets a call.ended with no callId; the side that ended the call gets nothing.
    EXPECT_EQ(b->nextOfType("call.ended"), (bj::object{{"type", "call.ended"}}));
    a->expectNothingPending(true);
    EXPECT_EQ(statuses("bob"), std::vector<std::string>{"answered"});
    auto calls = httpRequest(port(), "GET", "/api/calls/history", login("alice")).json()["calls"].as_array();
    ASSERT_EQ(calls.size(), 1u);
    auto call = calls[0].as_object();
    // The history id equals the callId from call.outgoing.
    EXPECT_EQ(call["id"], id.c_str());
    EXPECT_EQ(call["callerId"], alice);
    EXPECT_EQ(call["calleeName"], "Bob B");
    EXPECT_EQ(call["status"], "answered");
    // startTime is UTC in ISO 8601 form with exactly three digits of milliseconds.
    static const std::regex isoUtc(R"(\d{4}-\d{2}-\d{2}T\d{2}:\d{2}:\d{2}\.\d{3}Z)");
    EXPECT_TRUE(std::regex_match(text(call["startTime"]), isoUtc)) << call["startTime"];
}

TEST_F(SignallingTest, UnansweredEndings) {
    auto a = online("alice");
    auto b = online("bob");

    auto id = ring(*a, bob, *b);
    b->send({{"type", "call.decline"}, {"callId", id}});
    // A decline reaches the caller as call.declined without a callId.
    EXPECT_EQ(a->nextOfType("call.declined"), (bj::object{{"type", "call.declined"}}));

    id = ring(*a, bob, *b);
    a->send({{"type", "call.cancel"}, {"callId", id}});
    // A cancel reaches the callee as call.cancelled.
    EXPECT_EQ(b->nextOfType("call.cancelled"), (bj::object{{"type", "call.cancelled"}}));

    // The call is over: answering it now is refused.
    b->send({{"type", "call.answer"}, {"callId", id}});
    // The ended call is gone, so the error is CALL_NOT_FOUND rather than INVALID_STATE.
    EXPECT_EQ(b->nextOfType("error")["code"], "CALL_NOT_FOUND");
    // Newest first: the decline happened before the cancel, so its entry comes last.
    EXPECT_EQ(statuses("alice"), (std::vector<std::string>{"cancelled", "declined"}));
}

class RingingTimeoutTest : public SignallingTest {
protected:
    // A 300 ms ringing limit lets the test see the timeout quickly.
    void adjust(ServerOptions& o) override { o.callTimeout = std::chrono::milliseconds(300); }
};

TEST_F(RingingTimeoutTest, UnansweredCallTimesOutForBoth) {
    auto a = online("alice");
    auto b = online("bob");
    a->send({{"type", "call.start"}, {"calleeId", bob}});
    // Nobody answers, so the server times the call out and tells both sides with call.timeout.
    EXPECT_EQ(a->nextOfType("call.timeout"), (bj::object{{"type", "call.timeout"}}));
    EXPECT_EQ(b->nextOfType("call.timeout"), (bj::object{{"type", "call.timeout"}}));
    // A timed-out call is stored as missed.
    EXPECT_EQ(statuses("bob"), std::vector<std::string>{"missed"});
    // Both are free for the next call.
    a->send({{"type", "call.start"}, {"calleeId", bob}});
    EXPECT_EQ(a->nextOfType("call.outgoing")["type"], "call.outgoing");
}

TEST_F(SignallingTest, RefusedCallStarts) {
    auto a = online("alice");
    auto c = online("carol");
    auto d = online("dave");

    struct Case {
        std::int64_t callee;
        const char* code;
    };
    for (const auto& [callee, expected] :
         {Case{bob, "USER_OFFLINE"}, Case{999999, "USER_OFFLINE"}, Case{alice, "USER_OFFLINE"}}) {
        a->send({{"type", "call.start"}, {"calleeId", callee}});
        auto error = a->nextOfType("error");
        EXPECT_EQ(error["code"], expected) << callee;
        EXPECT_TRUE(error["message"].is_string());
    }

    // Carol and Dave are left ringing, which makes both busy.
    ring(*c, dave, *d);
    // Dave is in a call: busy, recorded in the history of both.
    a->send({{"type", "call.start"}, {"calleeId", dave}});
    // A busy callee yields call.failed with reason busy, not an error, and Dave is not told.
    EXPECT_EQ(a->nextOfType("call.failed"), (bj::object{{"type", "call.failed"}, {"reason", "busy"}}));
    d->expectNothingPending(true);
    // Carol is in a call already and cannot place another.
    c->send({{"type", "call.start"}, {"calleeId", alice}});
    // A user already in a call cannot start another, even to someone free.
    EXPECT_EQ(c->nextOfType("error")["code"], "CALL_IN_PROGRESS");
    a->expectNothingPending(true);
    // Only Alice's busy attempt was stored; Carol's refused start left no entry.
    EXPECT_EQ(statuses("alice"), std::vector<std::string>{"busy"});
}

TEST_F(SignallingTest, DroppedSocketEndsTheCall) {
    auto a = online("alice");
    auto b = online("bob");

    // Caller drops while ringing.
    ring(*a, bob, *b);
    a->close();
    // A caller's socket closing while the call rings ends it for the callee with call.ended.
    EXPECT_EQ(b->nextOfType("call.ended"), (bj::object{{"type", "call.ended"}}));

    // Callee drops mid-call.
    a = online("alice");
    answered(*a, bob, *b);
    b->close();
    EXPECT_EQ(a->nextOfType("call.ended"), (bj::object{{"type", "call.ended"}}));
    // With Bob's only socket closed, Alice also sees him go offline.
    EXPECT_EQ(a->nextOfType("presence.changed")["presence"], "offline");
    // The call answered before the drop stays answered; the earlier one, dropped while ringing, is
    // stored as failed. Newest first.
    EXPECT_EQ(statuses("alice"), (std::vector<std::string>{"answered", "failed"}));

    // Both are free again.
    b = online("bob");
    // A second answered call proves that neither user is still held busy by the dropped calls.
    answered(*a, bob, *b);
}

TEST_F(SignallingTest, SignalsStayWithinTheirCall) {
    auto a = online("alice");
    auto b = online("bob");
    auto c = online("carol");
    auto d = online("dave");
    const auto ab = answered(*a, bob, *b);
    const auto cd = answered(*c, dave, *d);
    const bj::object offer{{"sdp", "v=0"}, {"type", "offer"}};

    // Alice uses the id of the other call: refused, nobody else hears of it.
    for (const char* type :
         {"signal", "call.end", "call.answer", "call.connected", "call.decline", "call.cancel"}) {
        bj::object message{{"type", type}, {"callId", cd}};
        if (std::string(type) == "signal")
            message["description"] = offer;
        a->send(message);
        // next() rather than nextOfType: the error must be the very next message.
        EXPECT_EQ(a->next()["code"], "CALL_NOT_FOUND") << type;
    }
    c->expectNothingPending(true);
    d->expectNothingPending(true);

    // Two calls running side by side each relay only to their own peer.
    a->send({{"type", "signal"}, {"callId", ab}, {"description", offer}});
    c->send({{"type", "signal"}, {"callId", cd}, {"description", offer}});
    EXPECT_EQ(text(b->nextOfType("signal")["callId"]), ab);
    EXPECT_EQ(text(d->nextOfType("signal")["callId"]), cd);
    a->expectNothingPending(true);
    c->expectNothingPending(true);
    b->expectNothingPending(true);
    d->expectNothingPending(true);
}

TEST_F(SignallingTest, SignalAndAnswerRulesWithinOneCall) {
    auto a = online("alice");
    auto b = online("bob");
    const auto id = ring(*a, bob, *b);
    const bj::object offer{{"sdp", "v=0"}, {"type", "offer"}};

    a->send({{"type", "signal"}, {"callId", id}, {"description", offer}});
    // Media signals are refused until the call is answered.
    EXPECT_EQ(a->nextOfType("error")["code"], "INVALID_STATE") << "no media before the call is answered";
    a->send({{"type", "call.answer"}, {"callId", id}});
    // Only the callee may answer.
    EXPECT_EQ(a->nextOfType("error")["code"], "INVALID_STATE") << "the caller cannot answer";
    b->expectNothingPending(true);

    b->send({{"type", "call.answer"}, {"callId", id}});
    a->nextOfType("call.accepted");
    // In order: neither description nor candidate, both at once, a description that is not an
    // object, the description type pranswer, a candidate that is not a string, and sdpMLineIndex
    // given as a string.
    const bj::object malformed[] = {
        {{"type", "signal"}, {"callId", id}},
        {{"type", "signal"},
         {"callId", id},
         {"description", offer},
         {"candidate", bj::object{{"candidate", "c"}}}},
        {{"type", "signal"}, {"callId", id}, {"description", "v=0"}},
        {{"type", "signal"},
         {"callId", id},
         {"description", bj::object{{"sdp", "v=0"}, {"type", "pranswer"}}}},
        {{"type", "signal"}, {"callId", id}, {"candidate", bj::object{{"candidate", 5}}}},
        {{"type", "signal"},
         {"callId", id},
         {"candidate", bj::object{{"candidate", "c"}, {"sdpMLineIndex", "0"}}}},
    };
    for (const auto& message : malformed) {
        a->send(message);
        EXPECT_EQ(a->next()["code"], "INVALID_MESSAGE") << bj::serialize(message);
    }
    // None of the refused signals reached Bob.
    b->expectNothingPending(true);
}

TEST_F(SignallingTest, EverySocketOfTheCalleeRingsAndTheAnsweringOneKeepsTheCall) {
    auto a = online("alice");
    auto b1 = online("bob");
    auto b2 = online("bob");
    // Bob's two sockets yield a single presence change for Alice.
    a->nextOfType("presence.changed");

    a->send({{"type", "call.start"}, {"calleeId", bob}});
    const auto id = text(a->nextOfType("call.outgoing")["callId"]);
    // Every socket of the callee receives call.incoming with the same id.
    EXPECT_EQ(text(b1->nextOfType("call.incoming")["callId"]), id);
    EXPECT_EQ(text(b2->nextOfType("call.incoming")["callId"]), id);

    b2->send({{"type", "call.answer"}, {"callId", id}});
    a->nextOfType("call.accepted");
    // Once b2 answers, b1 gets call.ended and is out of the call.
    EXPECT_EQ(b1->nextOfType("call.ended"), (bj::object{{"type", "call.ended"}}))
        << "the other socket stops ringing";

    a->send(
        {{"type", "signal"}, {"callId", id}, {"description", bj::object{{"sdp", "v=0"}, {"type", "offer"}}}});
    // Signals go only to the socket that answered.
    EXPECT_EQ(text(b2->nextOfType("signal")["callId"]), id);
    b1->expectNothingPending(true);

    // Losing the idle socket does not end the call; losing the answering one does.
    b1->close();
    // Closing the idle socket leaves the call running.
    a->expectNothingPending(true);
    b2->close();
    // Closing the answering socket ends the call even though Bob is not fully offline yet.
    EXPECT_EQ(a->nextOfType("call.ended"), (bj::object{{"type", "call.ended"}}));
}

class KeepAliveTest : public ServerFixture {
protected:
    void adjust(ServerOptions& o) override {
        // Pings every 50 ms and an idle limit of one second make an unanswered client get dropped
        // quickly.
        o.pingInterval = std::chrono::milliseconds(50);
        o.idleTimeout = std::chrono::milliseconds(1000);
    }
};

TEST_F(KeepAliveTest, ServerPingsAndDropsSilentSockets) {
    const auto ann = addUser("ann");
    const auto ben = addUser("ben");
    // Ben watches Ann, so his contact list shows her presence.
    addContact(ben, ann);
    const auto benToken = login("ben");
    auto silent = connect(login("ann"));
    silent->waitForPing();
    // This client never answers: the server gives up on it and Ann is offline again.
    silent->waitClosed();
    const auto deadline = std::chrono::steady_clock::now() + waitLimit;
    std::string presence;
    // The presence update may land after the socket closes, so the contact list is polled until
    // waitLimit runs out.
    while (std::chrono::steady_clock::now() < deadline) {
        auto contacts = httpRequest(port(), "GET", "/api/contacts", benToken).json()["contacts"].as_array();
        presence = text(contacts.at(0).as_object().at("presence"));
        if (presence == "offline")
            break;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    EXPECT_EQ(presence, "offline");
    (void)ann;
}

} // namespace
} // namespace tolvane::test
