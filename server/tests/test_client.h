#pragma once

#include <boost/json.hpp>

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace tolvane::test {

namespace bj = boost::json;

// Generous bound for waiting on the server; a test fails when it passes, it measures nothing.
inline constexpr std::chrono::seconds waitLimit{20};

struct HttpReply {
    int status = 0;
    std::string body;
    [[nodiscard]] bj::object json() const;
};

// One HTTP/1.1 request on its own connection to 127.0.0.1:port.
HttpReply httpRequest(std::uint16_t port, const std::string& method, const std::string& target,
                      const std::optional<std::string>& token = {},
                      const std::optional<std::string>& body = {});

// Sends raw bytes, then reads whatever the server sends until it closes the connection.
std::string rawExchange(std::uint16_t port, const std::string& data);

// Status of a WebSocket handshake on /ws: 101 when accepted, else the refusal's status.
int handshakeStatus(std::uint16_t port, const std::optional<std::string>& authorization);

struct HandshakeReply {
    int status = 0;
    std::string head;         // status line and header fields, as sent
    std::string protocol;     // Sec-WebSocket-Protocol of the answer
    std::string firstMessage; // after an accepted handshake
};
// A handshake on /ws with optional Authorization and Sec-WebSocket-Protocol fields.
HandshakeReply handshake(std::uint16_t port, const std::optional<std::string>& authorization,
                         const std::optional<std::string>& protocols = {});

// A WebSocket client on its own thread. Received messages queue up; ping messages are counted
// and kept out of the queue (this client never answers them).
class TestSocket {
public:
    TestSocket(std::uint16_t port, const std::string& token);
    ~TestSocket();

    void send(const bj::object& message);
    void sendText(const std::string& text);
    void sendBinary(const std::string& data);

    // The next message; fails the test when none arrives in time or the socket closed.
    bj::object next();
    // The next message of this type; earlier messages of other types are dropped.
    bj::object nextOfType(const std::string& type);
    // Waits for a server "ping".
    void waitForPing();
    // Waits until the server closed the socket; returns the close code (0 when none was sent).
    int waitClosed();
    [[nodiscard]] bool isOpen() const;
    // Asks for a reply and checks that nothing else was queued before it: proof that earlier
    // traffic meant for this socket would have arrived by now.
    void expectNothingPending(bool ignorePresence = false);
    void close();

private:
    struct Impl;
    std::shared_ptr<Impl> _impl;
};

} // namespace tolvane::test
