#pragma once

// A lean signalling client for load generation: many WebSocket connections to tolvane-server on one
// epoll loop, no TLS, no JSON library. Each connection authenticates with its user's token and then
// hands every text message to the scenario.

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace tolvane::bench {

std::int64_t nowNs();

struct LoadUser {
    std::int64_t id = 0;
    std::string token;
};

// Reads "id token" lines.
std::vector<LoadUser> readUsers(const std::string& path);

struct WsConnection {
    int fd = -1;
    std::size_t index = 0; // position in WsLoad::connections()
    LoadUser user;
    enum class State { idle, connecting, handshaking, open, closed } state = State::idle;
    bool ready = false; // session.ready arrived
    std::string out;
    std::size_t outSent = 0;
    std::string in;
    std::string message; // text being assembled from fragments
    bool dirty = false;
    // Scenario state.
    std::string callId;
    std::int64_t startedNs = 0;
    std::size_t peer = 0;
};

class WsLoad {
public:
    using MessageHandler = std::function<void(WsConnection&, std::string_view)>;

    WsLoad(std::uint16_t port, std::vector<LoadUser> users);
    ~WsLoad();
    WsLoad(const WsLoad&) = delete;
    WsLoad& operator=(const WsLoad&) = delete;

    void onMessage(MessageHandler handler) { _handler = std::move(handler); }
    // Opens every connection, at most `parallel` handshakes at a time, until each is ready or has
    // failed, or the deadline passes. Returns the number of ready connections.
    std::size_t openAll(std::size_t parallel, std::int64_t deadlineNs);
    void send(WsConnection& connection, std::string_view text);
    // Runs the loop for one round of events (waiting at most timeoutMs), then writes what was queued.
    void poll(int timeoutMs);
    // Also wakes on this descriptor (closed stdin ends a holding worker).
    void watch(int fd) { _watched = fd; }
    [[nodiscard]] bool watchedReadable() const { return _watchedReadable; }

    std::vector<WsConnection>& connections() { return _connections; }
    [[nodiscard]] std::size_t failed() const { return _failed; }

private:
    void _start(WsConnection& c);
    void _fail(WsConnection& c);
    void _onWritable(WsConnection& c);
    void _onReadable(WsConnection& c);
    void _flush(WsConnection& c);
    void _parseFrames(WsConnection& c);
    void _sendFrame(WsConnection& c, int opcode, std::string_view payload);

    std::uint16_t _port;
    std::vector<WsConnection> _connections;
    std::vector<std::size_t> _dirty;
    MessageHandler _handler;
    int _epoll = -1;
    int _watched = -1;
    bool _watchedReadable = false;
    std::size_t _failed = 0;
    std::size_t _pending = 0;
};

} // namespace tolvane::bench
