/*
 * Runs call signalling over persistent connections: it tracks which sockets each user has open,
 * relays call set-up messages and WebRTC signals between the two parties, and announces presence
 * changes to each user's watchers. Sockets are keyed by connection address and held weakly, so the
 * hub never keeps a connection alive. Through _callOfUser each user is in at most one call; a call
 * begins with call.start, is answered, declined, cancelled, ended or timed out, and _finish writes
 * its history row and clears both users' entries. Presence is derived from socket count and call
 * membership and sent only when it changes.
 */
#include "hub.h"

#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>

#include <algorithm>

#include "crypto.h"
#include "json_util.h"

namespace tolvane {

namespace bj = boost::json;

namespace {

namespace presence {
constexpr std::string_view online = "online";
constexpr std::string_view busy = "busy";
constexpr std::string_view offline = "offline";
} // namespace presence

namespace status {
const std::string answered = "answered";
const std::string missed = "missed";
const std::string declined = "declined";
const std::string cancelled = "cancelled";
const std::string busy = "busy";
const std::string failed = "failed";
} // namespace status

namespace code {
constexpr std::string_view userOffline = "USER_OFFLINE";
constexpr std::string_view callInProgress = "CALL_IN_PROGRESS";
constexpr std::string_view callNotFound = "CALL_NOT_FOUND";
constexpr std::string_view invalidState = "INVALID_STATE";
constexpr std::string_view invalidMessage = "INVALID_MESSAGE";
constexpr std::string_view unknownType = "UNKNOWN_TYPE";
} // namespace code

std::string message(std::string_view type) {
    return json::serialize(bj::object{{"type", type}});
}

std::string callMessage(std::string_view type, const std::string& callId) {
    return json::serialize(bj::object{{"type", type}, {"callId", callId}});
}

// Checks a session description or ICE candidate and copies only the members a peer reads.
std::optional<bj::object> cleanDescription(const bj::value& value) {
    // Only offer and answer types pass; every other member of the input is dropped.
    if (!value.is_object())
        return std::nullopt;
    const auto& in = value.as_object();
    auto sdp = json::stringMember(in, "sdp");
    auto type = json::stringMember(in, "type");
    if (!sdp || !type || (*type != "offer" && *type != "answer"))
        return std::nullopt;
    return bj::object{{"sdp", *sdp}, {"type", *type}};
}

std::optional<bj::object> cleanCandidate(const bj::value& value) {
    if (!value.is_object())
        return std::nullopt;
    const auto& in = value.as_object();
    auto candidate = json::stringMember(in, "candidate");
    if (!candidate)
        return std::nullopt;
    // sdpMid and sdpMLineIndex default to null, so a peer always sees all three members whether or
    // not the sender gave them.
    bj::object out{{"candidate", *candidate}, {"sdpMid", nullptr}, {"sdpMLineIndex", nullptr}};
    if (const auto* mid = in.if_contains("sdpMid"); mid && !mid->is_null()) {
        if (!mid->is_string())
            return std::nullopt;
        out["sdpMid"] = mid->as_string();
    }
    if (const auto* index = in.if_contains("sdpMLineIndex"); index && !index->is_null()) {
        auto number = json::integerMember(in, "sdpMLineIndex");
        // A present, non-null index must be an integer from 0 to 65535; anything else rejects the
        // whole candidate.
        if (!number || *number < 0 || *number > 65535)
            return std::nullopt;
        out["sdpMLineIndex"] = *number;
    }
    return out;
}

} // namespace

// Owned by a Call through unique_ptr; destroying it with the Call cancels any pending wait, whose
// handler then sees an error code.
struct Hub::CallTimer {
    explicit CallTimer(boost::asio::io_context& io)
        : timer(io) {}
    boost::asio::steady_timer timer;
};

Hub::Hub(boost::asio::io_context& io, Store& store, std::chrono::milliseconds callTimeout)
    : _io(io)
    , _store(store)
    , _callTimeout(callTimeout) {}

Hub::~Hub() = default;

// A user missing from the store has the connection closed without being registered. Otherwise the
// socket enters both lookup maps, the client gets session.ready with its contacts and their
// presence, and then the user's own presence is re-announced.
void Hub::attach(const std::shared_ptr<Connection>& connection, std::int64_t userId,
                 std::string tokenDigest) {
    auto user = _store.userById(userId);
    if (!user) {
        connection->close();
        return;
    }
    _sockets[connection.get()] = {connection, userId, std::move(tokenDigest)};
    _socketsOfUser[userId].push_back(connection.get());

    bj::array contacts;
    for (const auto& contact : _store.contactsOf(userId))
        contacts.push_back(json::contactJson(contact, presenceOf(contact.id)));
    connection->send(json::serialize(bj::object{
        {"type", "session.ready"}, {"user", json::userJson(*user)}, {"contacts", std::move(contacts)}}));
    _updatePresence(userId);
}

void Hub::detach(Connection& connection) {
    auto it = _sockets.find(&connection);
    if (it == _sockets.end())
        return;
    const std::int64_t userId = it->second.userId;
    _sockets.erase(it);
    auto& remaining = _socketsOfUser[userId];
    std::erase(remaining, &connection);
    if (remaining.empty())
        _socketsOfUser.erase(userId);
    // Last seen is written only when the user's last socket goes, and before _updatePresence so
    // that the broadcast carries the new value.
    if (_socketCount(userId) == 0)
        _store.setLastSeen(userId, json::isoNow());

    if (auto callIt = _callOfUser.find(userId); callIt != _callOfUser.end()) {
        auto& call = _calls.at(callIt->second);
        const bool isCaller = call.callerId == userId;
        // The call lives on the socket that placed or answered it; an unanswered call offered to
        // this user ends only when the user has no socket left to answer it on.
        const bool bound = isCaller || call.answered;
        const auto& own = isCaller ? call.callerConnection : call.calleeConnection;
        // Example: a caller with sockets A and B placed the call on A; closing B leaves the call
        // up, closing A ends it. A callee ringing on two sockets who closes one keeps ringing on
        // the other.
        const bool lost =
            bound ? (own.expired() || own.lock().get() == &connection) : _socketCount(userId) == 0;
        if (lost) {
            // Before an answer the callee may be ringing on several sockets, so all of them are
            // told; otherwise only the other party's bound socket is. The history status is
            // answered once picked up, failed before.
            if (isCaller && !call.answered)
                _sendToUser(call.calleeId, message("call.ended"));
            else
                _sendTo(isCaller ? call.calleeConnection : call.callerConnection, message("call.ended"));
            _finish(call, call.answered ? status::answered : status::failed);
        }
    }
    _updatePresence(userId);
}

void Hub::refuse(Connection& connection, std::string_view code, std::string_view text) {
    _sendError(connection, code, text);
}

// Messages on an unregistered connection are dropped without reply. ping is answered with pong and
// pong is ignored; these and call.start need no call id.
void Hub::receive(Connection& connection, std::string_view text) {
    auto socket = _sockets.find(&connection);
    if (socket == _sockets.end())
        return;
    const std::int64_t userId = socket->second.userId;

    std::string reason;
    auto parsed = json::parseObject(text, reason);
    if (!parsed) {
        _sendError(connection, code::invalidMessage, "Message is " + reason);
        return;
    }
    const auto& msg = *parsed;
    auto type = json::stringMember(msg, "type");
    if (!type) {
        _sendError(connection, code::invalidMessage, "Message has no text member \"type\"");
        return;
    }
    if (*type == "pong")
        return;
    if (*type == "ping") {
        connection.send(message("pong"));
        return;
    }
    if (*type == "call.start") {
        auto calleeId = json::integerMember(msg, "calleeId");
        if (!calleeId) {
            _sendError(connection, code::invalidMessage, "call.start needs an integer \"calleeId\"");
            return;
        }
        _startCall(connection, userId, *calleeId);
        return;
    }

    static const std::vector<std::string> callTypes = {"call.answer", "call.decline",   "call.cancel",
                                                       "call.end",    "call.connected", "signal"};
    if (std::find(callTypes.begin(), callTypes.end(), *type) == callTypes.end()) {
        _sendError(connection, code::unknownType, "Unknown message type");
        return;
    }
    auto callId = json::stringMember(msg, "callId");
    if (!callId) {
        _sendError(connection, code::invalidMessage, *type + " needs a text \"callId\"");
        return;
    }
    // _callForParty has already sent CALL_NOT_FOUND when the id is unknown or the user is neither
    // caller nor callee.
    Call* call = _callForParty(connection, userId, *callId);
    if (!call)
        return;
    // call.decline, call.cancel and call.end all go to _hangUp, which picks the outcome from the
    // call's state rather than from the message type.
    if (*type == "call.answer")
        _answer(connection, userId, *call);
    else if (*type == "call.connected")
        _reportConnected(userId, *call);
    else if (*type == "signal")
        _forwardSignal(connection, userId, *call, msg);
    else
        _hangUp(connection, userId, *call);
}

// One call per user: a caller already in a call gets CALL_IN_PROGRESS before the callee is
// examined.
void Hub::_startCall(Connection& from, std::int64_t userId, std::int64_t calleeId) {
    if (_callOfUser.contains(userId)) {
        _sendError(from, code::callInProgress, "A call is already in progress");
        return;
    }
    // An unknown id answers like an offline user, so ids cannot be probed.
    auto callee = calleeId == userId ? std::nullopt : _store.userById(calleeId);
    if (!callee || _socketCount(calleeId) == 0) {
        _sendError(from, code::userOffline, "User is offline");
        return;
    }
    auto caller = _store.userById(userId);
    if (!caller)
        return;

    Call call;
    call.id = crypto::randomText(24);
    call.callerId = userId;
    call.calleeId = calleeId;
    call.startTime = json::isoNow();
    // A busy callee produces only a history row with status busy and a call.failed message; no
    // call is registered, no timer starts and no presence changes.
    if (_callOfUser.contains(calleeId)) {
        _store.addCall({call.id, userId, "", calleeId, "", call.startTime, status::busy});
        from.send(json::serialize(bj::object{{"type", "call.failed"}, {"reason", "busy"}}));
        return;
    }

    auto connection = _sockets.at(&from).connection;
    call.callerConnection = connection;
    call.timer = std::make_unique<CallTimer>(_io);
    const std::string id = call.id;
    call.timer->timer.expires_after(_callTimeout);
    // The handler captures the id rather than the call, and _timeout looks it up again, so a call
    // that finished meanwhile is skipped; a cancelled or destroyed timer passes a non-zero code
    // and nothing happens.
    call.timer->timer.async_wait([this, id](boost::system::error_code ec) {
        if (!ec)
            _timeout(id);
    });
    _calls.emplace(id, std::move(call));
    // Both parties map to the call at once, which makes presenceOf report them busy while it
    // rings.
    _callOfUser[userId] = id;
    _callOfUser[calleeId] = id;

    from.send(callMessage("call.outgoing", id));
    _sendToUser(calleeId,
                json::serialize(bj::object{
                    {"type", "call.incoming"}, {"callId", id}, {"caller", json::userJson(*caller)}}));
    _updatePresence(userId);
    _updatePresence(calleeId);
}

// Only the callee may answer, and only once. The answering socket becomes the callee's bound
// connection, the ring timer stops and the caller learns of the acceptance.
void Hub::_answer(Connection& from, std::int64_t userId, Call& call) {
    if (userId != call.calleeId || call.answered) {
        _sendError(from, code::invalidState, "This call cannot be answered");
        return;
    }
    call.answered = true;
    call.calleeConnection = _sockets.at(&from).connection;
    call.timer->timer.cancel();
    _sendTo(call.callerConnection, callMessage("call.accepted", call.id));
    // The user's other sockets stop ringing.
    _sendToUser(call.calleeId, message("call.ended"), &from);
}

// Outcome by state: an answered call ends for the other side with status answered; an unanswered
// call hung up by the caller is cancelled on all callee sockets; one hung up by the callee is
// declined to the caller while the callee's other sockets stop ringing.
void Hub::_hangUp(Connection& from, std::int64_t userId, Call& call) {
    const bool isCaller = userId == call.callerId;
    if (call.answered) {
        _sendTo(isCaller ? call.calleeConnection : call.callerConnection, message("call.ended"));
        _finish(call, status::answered);
    } else if (isCaller) {
        _sendToUser(call.calleeId, message("call.cancelled"));
        _finish(call, status::cancelled);
    } else {
        _sendTo(call.callerConnection, message("call.declined"));
        _sendToUser(call.calleeId, message("call.ended"), &from);
        _finish(call, status::declined);
    }
}

void Hub::_reportConnected(std::int64_t userId, Call& call) {
    if (!call.answered)
        return;
    // call.connected goes to both sides exactly once, on the report that first makes both flags
    // true; later repeats change nothing, and reports before an answer are ignored.
    const bool wasBoth = call.callerConnected && call.calleeConnected;
    (userId == call.callerId ? call.callerConnected : call.calleeConnected) = true;
    if (!wasBoth && call.callerConnected && call.calleeConnected) {
        const auto text = callMessage("call.connected", call.id);
        _sendTo(call.callerConnection, text);
        _sendTo(call.calleeConnection, text);
    }
}

void Hub::_forwardSignal(Connection& from, std::int64_t userId, Call& call, const bj::object& msg) {
    if (!call.answered) {
        _sendError(from, code::invalidState, "The call has not been answered");
        return;
    }
    const auto* description = msg.if_contains("description");
    const auto* candidate = msg.if_contains("candidate");
    const bool hasDescription = description && !description->is_null();
    const bool hasCandidate = candidate && !candidate->is_null();
    bj::object out{{"type", "signal"}, {"callId", call.id}};
    // Exactly one of description and candidate must be present and non-null; both or neither is an
    // error.
    if (hasDescription == hasCandidate) {
        _sendError(from, code::invalidMessage, "signal needs either \"description\" or \"candidate\"");
        return;
    }
    if (hasDescription) {
        auto clean = cleanDescription(*description);
        if (!clean) {
            _sendError(from, code::invalidMessage, "signal has a malformed \"description\"");
            return;
        }
        out["description"] = std::move(*clean);
    } else {
        auto clean = cleanCandidate(*candidate);
        if (!clean) {
            _sendError(from, code::invalidMessage, "signal has a malformed \"candidate\"");
            return;
        }
        out["candidate"] = std::move(*clean);
    }
    // The cleaned copy goes only to the other party's bound socket, never to the sender's other
    // sockets.
    _sendTo(userId == call.callerId ? call.calleeConnection : call.callerConnection, json::serialize(out));
}

void Hub::_timeout(const std::string& callId) {
    auto it = _calls.find(callId);
    // An answered call is left alone; this also covers a wait that completed just before the
    // answer cancelled it.
    if (it == _calls.end() || it->second.answered)
        return;
    auto& call = it->second;
    const auto text = message("call.timeout");
    _sendTo(call.callerConnection, text);
    _sendToUser(call.calleeId, text);
    _finish(call, status::missed);
}

void Hub::_finish(Call& call, const std::string& status) {
    _store.addCall({call.id, call.callerId, "", call.calleeId, "", call.startTime, status});
    // The ids are copied because call refers to the element that _calls.erase destroys; the
    // presence updates after the erase then see both users as no longer in a call.
    const auto callerId = call.callerId;
    const auto calleeId = call.calleeId;
    const std::string id = call.id;
    _callOfUser.erase(callerId);
    _callOfUser.erase(calleeId);
    _calls.erase(id);
    _updatePresence(callerId);
    _updatePresence(calleeId);
}

Hub::Call* Hub::_callForParty(Connection& from, std::int64_t userId, const std::string& callId) {
    auto it = _calls.find(callId);
    if (it == _calls.end() || (it->second.callerId != userId && it->second.calleeId != userId)) {
        _sendError(from, code::callNotFound, "No such call");
        return nullptr;
    }
    return &it->second;
}

// Sends to every open socket of the user except the one passed as except; a user with no sockets
// gets nothing.
void Hub::_sendToUser(std::int64_t userId, const std::string& text, const Connection* except) {
    auto it = _socketsOfUser.find(userId);
    if (it == _socketsOfUser.end())
        return;
    for (const auto* key : it->second)
        if (key != except)
            _sendTo(_sockets.at(key).connection, text);
}

void Hub::_sendTo(const std::weak_ptr<Connection>& connection, const std::string& text) {
    if (auto target = connection.lock())
        target->send(text);
}

void Hub::_sendError(Connection& connection, std::string_view errorCode, std::string_view text) {
    connection.send(json::serialize(bj::object{{"type", "error"}, {"code", errorCode}, {"message", text}}));
}

std::string Hub::presenceOf(std::int64_t userId) const {
    if (_socketCount(userId) == 0)
        return std::string(presence::offline);
    return std::string(_callOfUser.contains(userId) ? presence::busy : presence::online);
}

void Hub::_updatePresence(std::int64_t userId) {
    const auto now = presenceOf(userId);
    auto& announced = _announcedPresence[userId];
    // A user never announced counts as offline, so a first attach announces online while a detach
    // that changes nothing sends no message.
    if (announced.empty())
        announced = presence::offline;
    if (announced == now)
        return;
    announced = now;
    bj::value lastSeen = nullptr;
    if (auto user = _store.userById(userId); user && user->lastSeen)
        lastSeen = bj::string(*user->lastSeen);
    const auto text = json::serialize(bj::object{
        {"type", "presence.changed"}, {"userId", userId}, {"presence", now}, {"lastSeen", lastSeen}});
    for (auto watcher : _store.watchersOf(userId))
        _sendToUser(watcher, text);
}

std::size_t Hub::_socketCount(std::int64_t userId) const {
    auto it = _socketsOfUser.find(userId);
    return it == _socketsOfUser.end() ? 0 : it->second.size();
}

void Hub::revokeToken(const std::string& tokenDigest) {
    // Connections are collected first and closed only after the walk over _sockets has finished,
    // so closing does not run inside that loop.
    std::vector<std::shared_ptr<Connection>> doomed;
    for (auto& [key, socket] : _sockets)
        if (socket.tokenDigest == tokenDigest)
            if (auto connection = socket.connection.lock())
                doomed.push_back(connection);
    for (auto& connection : doomed)
        connection->close();
}

} // namespace tolvane
