/*
 * Drives many WebSocket client connections to a loopback server from one edge-triggered epoll
 * loop. Each connection moves from idle to connecting, handshaking, open and closed: _start begins
 * a nonblocking connect, the first writable event sends the HTTP upgrade carrying the user's
 * token, and after the 101 reply _parseFrames decodes frames and passes text to the handler.
 * Outgoing frames are appended to a connection's out buffer and its index is queued in _dirty, and
 * poll writes them after handling events. _pending counts connections started but neither ready
 * nor failed, which openAll uses to cap concurrent handshakes.
 */
#include "ws_load.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <fstream>
#include <sstream>

namespace tolvane::bench {

namespace {

// Tag for the watched descriptor's events; connection indices never reach the maximum 64-bit
// value, so it cannot collide with one.
constexpr std::uint64_t watchedTag = ~std::uint64_t{0};
constexpr int opText = 1, opContinuation = 0, opClose = 8, opPing = 9, opPong = 10;

} // namespace

std::int64_t nowNs() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<std::int64_t>(ts.tv_sec) * 1'000'000'000 + ts.tv_nsec;
}

std::vector<LoadUser> readUsers(const std::string& path) {
    std::vector<LoadUser> users;
    std::ifstream file(path);
    LoadUser user;
    // Reads whitespace-separated id/token pairs and stops at the first pair that fails to parse,
    // such as a non-numeric id, dropping every later line.
    while (file >> user.id >> user.token)
        users.push_back(user);
    return users;
}

WsLoad::WsLoad(std::uint16_t port, std::vector<LoadUser> users)
    : _port(port)
    , _epoll(epoll_create1(EPOLL_CLOEXEC)) {
    // Each connection's index equals its vector position, because epoll events carry that index to
    // find the connection.
    _connections.resize(users.size());
    for (std::size_t i = 0; i < users.size(); ++i) {
        _connections[i].index = i;
        _connections[i].user = std::move(users[i]);
    }
}

WsLoad::~WsLoad() {
    for (auto& c : _connections)
        if (c.fd >= 0)
            ::close(c.fd);
    ::close(_epoll);
}

void WsLoad::_start(WsConnection& c) {
    c.fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    // The state is still idle here, so _fail closes the connection without counting it in _failed
    // or _pending.
    if (c.fd < 0) {
        _fail(c);
        return;
    }
    int one = 1;
    setsockopt(c.fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(_port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    epoll_event event{};
    // With edge triggering, EPOLLOUT fires once the connect completes and again when a full send
    // buffer drains.
    event.events = EPOLLIN | EPOLLOUT | EPOLLET | EPOLLRDHUP;
    event.data.u64 = c.index;
    epoll_ctl(_epoll, EPOLL_CTL_ADD, c.fd, &event);
    c.state = WsConnection::State::connecting;
    // Counted before connect so that an immediate connect failure in _fail takes it back off
    // _pending.
    ++_pending;
    // EINPROGRESS is the normal nonblocking result; the outcome is read later through SO_ERROR in
    // _onWritable.
    if (::connect(c.fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 && errno != EINPROGRESS)
        _fail(c);
}

void WsLoad::_fail(WsConnection& c) {
    if (c.state == WsConnection::State::closed)
        return;
    // Only connections still counted in _pending are added to _failed, so a ready connection
    // dropping later does not raise failed(). The early return above stops a second call from
    // counting twice.
    if (!c.ready && c.state != WsConnection::State::idle) {
        ++_failed;
        --_pending;
    }
    c.state = WsConnection::State::closed;
    if (c.fd >= 0) {
        epoll_ctl(_epoll, EPOLL_CTL_DEL, c.fd, nullptr);
        ::close(c.fd);
        c.fd = -1;
    }
}

// With 1000 connections and parallel 50, fifty start at once, and each one that becomes ready or
// fails frees a slot on the next round. Connections not yet ready at the deadline are closed and
// counted as failed.
std::size_t WsLoad::openAll(std::size_t parallel, std::int64_t deadlineNs) {
    std::size_t next = 0;
    while (nowNs() < deadlineNs) {
        while (next < _connections.size() && _pending < parallel)
            _start(_connections[next++]);
        if (next == _connections.size() && _pending == 0)
            break;
        poll(5);
    }
    std::size_t ready = 0;
    for (auto& c : _connections)
        if (c.ready)
            ++ready;
        else
            _fail(c);
    return ready;
}

void WsLoad::send(WsConnection& c, std::string_view text) {
    _sendFrame(c, opText, text);
}

void WsLoad::_sendFrame(WsConnection& c, int opcode, std::string_view payload) {
    // Frames queued before the handshake completes or after close are dropped.
    if (c.state != WsConnection::State::open)
        return;
    // Client frames must be masked; a zero mask key leaves the payload as it is.
    unsigned char header[14];
    std::size_t n = 0;
    header[n++] = static_cast<unsigned char>(0x80 | opcode);
    // Payloads under 126 bytes fit in the 7-bit length; 300 bytes gives 126 followed by 0x01 0x2C,
    // and 70000 bytes gives 127 followed by eight big-endian bytes. The header therefore never
    // exceeds 14 bytes.
    if (payload.size() < 126) {
        header[n++] = static_cast<unsigned char>(0x80 | payload.size());
    } else if (payload.size() < 65536) {
        header[n++] = 0x80 | 126;
        header[n++] = static_cast<unsigned char>(payload.size() >> 8);
        header[n++] = static_cast<unsigned char>(payload.size());
    } else {
        header[n++] = 0x80 | 127;
        for (int shift = 56; shift >= 0; shift -= 8)
            header[n++] = static_cast<unsigned char>(static_cast<std::uint64_t>(payload.size()) >> shift);
    }
    for (int i = 0; i < 4; ++i)
        header[n++] = 0;
    c.out.append(reinterpret_cast<const char*>(header), n);
    c.out.append(payload);
    // The dirty flag keeps each index in _dirty at most once per round.
    if (!c.dirty) {
        c.dirty = true;
        _dirty.push_back(c.index);
    }
}

// A partial write advances outSent, and the buffer is cleared only once fully written, so frames
// appended meanwhile stay behind the unsent bytes. MSG_NOSIGNAL avoids SIGPIPE when the peer has
// gone.
void WsLoad::_flush(WsConnection& c) {
    while (c.outSent < c.out.size()) {
        const auto written = ::send(c.fd, c.out.data() + c.outSent, c.out.size() - c.outSent, MSG_NOSIGNAL);
        if (written < 0) {
            if (errno == EAGAIN || errno == EWOULDBLOCK)
                return; // EPOLLOUT continues later
            _fail(c);
            return;
        }
        c.outSent += static_cast<std::size_t>(written);
    }
    c.out.clear();
    c.outSent = 0;
}

void WsLoad::poll(int timeoutMs) {
    epoll_event events[512];
    const int count = epoll_wait(_epoll, events, 512, timeoutMs);
    for (int i = 0; i < count; ++i) {
        if (events[i].data.u64 == watchedTag) {
            _watchedReadable = true;
            continue;
        }
        auto& c = _connections[events[i].data.u64];
        if (c.state == WsConnection::State::closed)
            continue;
        // Writing first lets a completed connect send its upgrade in this round; reading is
        // skipped if that write closed the connection.
        if (events[i].events & EPOLLOUT)
            _onWritable(c);
        if (c.state != WsConnection::State::closed && (events[i].events & (EPOLLIN | EPOLLRDHUP | EPOLLERR)))
            _onReadable(c);
    }
    // Flushing after all events batches every frame queued by handlers this round into as few
    // sends as possible per connection.
    for (auto index : _dirty) {
        auto& c = _connections[index];
        c.dirty = false;
        if (c.state == WsConnection::State::open)
            _flush(c);
    }
    _dirty.clear();
    // A descriptor given to watch() is registered on the next poll and then cleared so it is added
    // once; _watchedReadable stays true once set.
    if (_watched >= 0) {
        epoll_event event{};
        event.events = EPOLLIN;
        event.data.u64 = watchedTag;
        epoll_ctl(_epoll, EPOLL_CTL_ADD, _watched, &event);
        _watched = -1;
    }
}

void WsLoad::_onWritable(WsConnection& c) {
    if (c.state == WsConnection::State::connecting) {
        int error = 0;
        socklen_t length = sizeof error;
        getsockopt(c.fd, SOL_SOCKET, SO_ERROR, &error, &length);
        if (error != 0) {
            _fail(c);
            return;
        }
        c.state = WsConnection::State::handshaking;
        // The upgrade request replaces out, with the user's token sent as a bearer authorization
        // header.
        c.out = "GET /ws HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n"
                "authorization: Bearer " +
                c.user.token + "\r\n\r\n";
        c.outSent = 0;
    }
    _flush(c);
}

void WsLoad::_onReadable(WsConnection& c) {
    char buffer[65536];
    // Edge triggering requires draining until EAGAIN, since leftover data would raise no further
    // event. A zero return means the server closed.
    for (;;) {
        const auto n = ::recv(c.fd, buffer, sizeof buffer, 0);
        if (n > 0) {
            c.in.append(buffer, static_cast<std::size_t>(n));
            continue;
        }
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
            break;
        _fail(c); // closed by the server or an error
        return;
    }
    if (c.state == WsConnection::State::handshaking) {
        const auto end = c.in.find("\r\n\r\n");
        if (end == std::string::npos)
            return;
        // Only the status line is checked. Bytes after the blank line are kept as the start of
        // frame data and parsed at once.
        if (c.in.compare(0, 12, "HTTP/1.1 101") != 0) {
            _fail(c);
            return;
        }
        c.in.erase(0, end + 4);
        c.state = WsConnection::State::open;
    }
    if (c.state == WsConnection::State::open)
        _parseFrames(c);
}

void WsLoad::_parseFrames(WsConnection& c) {
    // pos tracks consumed bytes, which are erased once at the end so that a partial frame stays
    // buffered for the next read.
    std::size_t pos = 0;
    while (c.state == WsConnection::State::open) {
        const auto available = c.in.size() - pos;
        if (available < 2)
            break;
        const auto* p = reinterpret_cast<const unsigned char*>(c.in.data() + pos);
        const bool fin = p[0] & 0x80;
        const int opcode = p[0] & 0x0f;
        std::uint64_t length = p[1] & 0x7f;
        std::size_t header = 2;
        if (length == 126) {
            if (available < 4)
                break;
            length = (std::uint64_t{p[2]} << 8) | p[3];
            header = 4;
        } else if (length == 127) {
            if (available < 10)
                break;
            length = 0;
            for (int i = 0; i < 8; ++i)
                length = (length << 8) | p[2 + i];
            header = 10;
        }
        // A frame is handled only when entirely buffered; for example, 0x7E 0x01 0x00 announces
        // 256 bytes after a 4-byte header.
        if (available < header + length)
            break;
        const std::string_view payload(c.in.data() + pos + header, length);
        pos += header + length;
        if (opcode == opText || opcode == opContinuation) {
            // Unfragmented text is handled in place without copying; readiness is a plain
            // substring match, and a ping must start the payload.
            if (fin && c.message.empty() && opcode == opText) {
                if (!c.ready && payload.find("\"session.ready\"") != std::string_view::npos) {
                    c.ready = true;
                    --_pending;
                }
                if (payload.find("{\"type\":\"ping\"}") == 0)
                    send(c, R"({"type":"pong"})");
                else if (_handler)
                    _handler(c, payload);
            } else {
                // Text frames without fin and the continuations that follow accumulate in message
                // until the final fragment.
                c.message.append(payload);
                if (fin) {
                    const std::string whole = std::move(c.message);
                    // Leaves message empty for the next fragmented message after the move.
                    c.message.clear();
                    if (!c.ready && whole.find("\"session.ready\"") != std::string::npos) {
                        c.ready = true;
                        --_pending;
                    }
                    if (_handler)
                        _handler(c, whole);
                }
            }
        } else if (opcode == opPing) {
            // The pong echoes the ping's payload.
            _sendFrame(c, opPong, payload);
        } else if (opcode == opClose) {
            // A close frame ends the connection without a close reply; returning skips the erase
            // because the connection is finished.
            _fail(c);
            return;
        }
    }
    c.in.erase(0, pos);
}

} // namespace tolvane::bench
