#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "store.h"

namespace boost::asio {
class io_context;
}
namespace boost::json {
class object;
}

namespace tolvane {

// One open signalling socket, as the hub sees it. Implemented by the WebSocket session.
class Connection {
public:
    virtual ~Connection() = default;
    virtual void send(std::string text) = 0;
    // Closes the socket from the server side (the session's token was revoked).
    virtual void close() = 0;
};

// Who is online, who is in which call, and every signalling rule between them.
// Runs on the I/O thread only.
class Hub {
public:
    Hub(boost::asio::io_context& io, Store& store, std::chrono::milliseconds callTimeout);
    ~Hub();
    Hub(const Hub&) = delete;
    Hub& operator=(const Hub&) = delete;

    // Sends session.ready on the new socket and tells watchers when the user came online.
    void attach(const std::shared_ptr<Connection>& connection, std::int64_t userId, std::string tokenDigest);
    // The socket is gone; ends its call and updates presence as needed.
    void detach(Connection& connection);
    // One text frame received on the socket.
    void receive(Connection& connection, std::string_view text);
    // A frame that cannot be a message (binary); refused with an error.
    void refuse(Connection& connection, std::string_view code, std::string_view message);

    [[nodiscard]] std::string presenceOf(std::int64_t userId) const;
    [[nodiscard]] std::size_t socketCount(std::int64_t userId) const { return _socketCount(userId); }
    // Closes every socket opened with this token (sign-out).
    void revokeToken(const std::string& tokenDigest);

private:
    struct CallTimer;
    struct Call {
        std::string id;
        std::int64_t callerId = 0;
        std::int64_t calleeId = 0;
        std::weak_ptr<Connection> callerConnection;
        std::weak_ptr<Connection> calleeConnection;
        std::string startTime;
        bool answered = false;
        bool callerConnected = false;
        bool calleeConnected = false;
        std::unique_ptr<CallTimer> timer;
    };
    struct Socket {
        std::weak_ptr<Connection> connection;
        std::int64_t userId = 0;
        std::string tokenDigest;
    };

    void _startCall(Connection& from, std::int64_t userId, std::int64_t calleeId);
    void _answer(Connection& from, std::int64_t userId, Call& call);
    void _hangUp(Connection& from, std::int64_t userId, Call& call);
    void _reportConnected(std::int64_t userId, Call& call);
    void _forwardSignal(Connection& from, std::int64_t userId, Call& call,
                        const boost::json::object& message);
    void _timeout(const std::string& callId);
    void _finish(Call& call, const std::string& status);

    Call* _callForParty(Connection& from, std::int64_t userId, const std::string& callId);
    void _sendToUser(std::int64_t userId, const std::string& text, const Connection* except = nullptr);
    void _sendTo(const std::weak_ptr<Connection>& connection, const std::string& text);
    void _sendError(Connection& connection, std::string_view code, std::string_view message);
    void _updatePresence(std::int64_t userId);
    [[nodiscard]] std::size_t _socketCount(std::int64_t userId) const;

    boost::asio::io_context& _io;
    Store& _store;
    std::chrono::milliseconds _callTimeout;
    std::map<const Connection*, Socket> _sockets;
    std::map<std::int64_t, std::vector<const Connection*>> _socketsOfUser;
    std::map<std::string, Call> _calls;
    std::map<std::int64_t, std::string> _callOfUser;
    std::map<std::int64_t, std::string> _announcedPresence;
};

} // namespace tolvane
