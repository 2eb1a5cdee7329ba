/*
 * Client helpers that drive a running server over loopback the way a real client would: one-shot
 * HTTP requests, raw byte exchanges, bare WebSocket handshakes and a long-lived TestSocket. Each
 * one-shot helper builds its own io_context, connects synchronously, runs a coroutine to
 * completion with io.run(), and rethrows any coroutine exception through a future. TestSocket
 * instead runs its io_context on a background thread, and hands what it receives to the test
 * thread through a mutex-guarded queue and a condition variable. Every wait is bounded by
 * waitLimit, so a silent server fails the test instead of hanging it.
 */
#include "test_client.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <gtest/gtest.h>

#include <condition_variable>
#include <deque>
#include <mutex>
#include <sstream>
#include <thread>

namespace tolvane::test {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;

// On a bad body it records a non-fatal failure and returns an empty object, so callers such as
// json()["error"] get a plain mismatch instead of an exception.
bj::object HttpReply::json() const {
    boost::system::error_code ec;
    auto value = bj::parse(body, ec);
    if (ec || !value.is_object()) {
        ADD_FAILURE() << "reply is not a JSON object: " << body;
        return {};
    }
    return value.as_object();
}

HttpReply httpRequest(std::uint16_t port, const std::string& method, const std::string& target,
                      const std::optional<std::string>& token, const std::optional<std::string>& body) {
    asio::io_context io;
    beast::tcp_stream stream(io);
    // One deadline covers connect, write and read together; it is never refreshed, so the whole
    // exchange must finish within waitLimit.
    stream.expires_after(waitLimit);
    stream.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
    // 11 selects HTTP/1.1.
    http::request<http::string_body> req{http::string_to_verb(method), target, 11};
    req.set(http::field::host, "127.0.0.1");
    req.set(http::field::content_type, "application/json; charset=utf-8");
    req.set(http::field::accept, "application/json");
    if (token)
        req.set(http::field::authorization, "Bearer " + *token);
    if (body)
        req.body() = *body;
    // Sets Content-Length from the body, which is 0 when no body was given.
    req.prepare_payload();
    HttpReply reply;
    // With use_future, done.get() rethrows anything the coroutine threw, such as a failed read or
    // the deadline expiring, into the test.
    auto done = asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
            // The server may refuse early (413) and stop reading; its answer is still read.
            co_await http::async_write(stream, req, asio::as_tuple(asio::use_awaitable));
            beast::flat_buffer buffer;
            http::response_parser<http::string_body> parser;
            // Reply bodies up to 8 * 1024 * 1024 bytes (8 MiB) are accepted; a larger one makes
            // the read throw.
            parser.body_limit(8 * 1024 * 1024);
            co_await http::async_read(stream, buffer, parser, asio::use_awaitable);
            reply.status = parser.get().result_int();
            reply.body = parser.get().body();
        },
        asio::use_future);
    io.run();
    done.get();
    return reply;
}

std::string rawExchange(std::uint16_t port, const std::string& data) {
    asio::io_context io;
    beast::tcp_stream stream(io);
    stream.expires_after(waitLimit);
    stream.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
    std::string received;
    auto done = asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
            // The whole input is sent before anything is read.
            co_await asio::async_write(stream, asio::buffer(data), asio::use_awaitable);
            char chunk[4096];
            // Reads until any error; end of stream after the server closes is the normal way out.
            for (;;) {
                auto [ec, size] =
                    co_await stream.async_read_some(asio::buffer(chunk), asio::as_tuple(asio::use_awaitable));
                // Bytes are appended before the error is checked, so data that came with the final
                // read is kept.
                received.append(chunk, size);
                // Only the shared deadline yields a timeout, so this means the server neither
                // answered-and-closed nor closed within waitLimit.
                if (ec == beast::error::timeout)
                    ADD_FAILURE() << "the server kept the connection open";
                if (ec)
                    break;
            }
        },
        asio::use_future);
    io.run();
    done.get();
    return received;
}

int handshakeStatus(std::uint16_t port, const std::optional<std::string>& authorization) {
    // 101 is the status of an accepted upgrade; everything else in the reply is dropped.
    return handshake(port, authorization).status;
}

HandshakeReply handshake(std::uint16_t port, const std::optional<std::string>& authorization,
                         const std::optional<std::string>& protocols) {
    asio::io_context io;
    websocket::stream<beast::tcp_stream> ws(io);
    beast::get_lowest_layer(ws).expires_after(waitLimit);
    beast::get_lowest_layer(ws).connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
    // The decorator adds the optional fields to the upgrade request just before it is sent.
    ws.set_option(websocket::stream_base::decorator([&](websocket::request_type& req) {
        if (authorization)
            req.set(http::field::authorization, *authorization);
        if (protocols)
            req.set(http::field::sec_websocket_protocol, *protocols);
    }));
    websocket::response_type response;
    boost::system::error_code ec;
    // The error-code overload keeps a refused handshake from throwing, so response still holds the
    // server's status and header fields.
    ws.handshake(response, "127.0.0.1", "/ws", ec);
    HandshakeReply reply;
    reply.status = response.result_int();
    std::ostringstream head;
    head << response.base();
    reply.head = head.str();
    // Empty when the answer has no such field.
    reply.protocol = std::string(response[http::field::sec_websocket_protocol]);
    // A first frame is read only after an accepted upgrade; the read waits at most until the
    // shared deadline, and a failure leaves firstMessage empty.
    if (!ec) {
        beast::flat_buffer buffer;
        ws.read(buffer, ec);
        if (!ec)
            reply.firstMessage = beast::buffers_to_string(buffer.data());
    }
    return reply;
}

// State shared by the test thread and the io thread. messages, pings, open and closeCode are
// written by the read handler and read by the test thread, both under mutex; outgoing and writing
// are touched only on the io thread through post, so they take no lock.
struct TestSocket::Impl {
    asio::io_context io;
    websocket::stream<beast::tcp_stream> ws{io};
    std::thread thread;
    std::mutex mutex;
    std::condition_variable changed;
    std::deque<bj::object> messages;
    int pings = 0;
    bool open = false;
    // Stays -1 until the read chain sees the socket end.
    int closeCode = -1;
    std::deque<std::pair<std::string, bool>> outgoing;
    bool writing = false;

    // Keeps one read pending: each successful completion arms the next and an error ends the
    // chain. The handler holds the buffer's shared_ptr, so the buffer lives until the read
    // completes.
    void read() {
        auto buffer = std::make_shared<beast::flat_buffer>();
        ws.async_read(*buffer, [this, buffer](boost::system::error_code ec, std::size_t) {
            std::lock_guard lock(mutex);
            if (ec) {
                open = false;
                // The code from the server's close frame, 0 when the connection ended without one.
                closeCode = ws.reason().code;
                changed.notify_all();
                return;
            }
            boost::system::error_code parseError;
            auto value = bj::parse(beast::buffers_to_string(buffer->data()), parseError);
            if (parseError || !value.is_object()) {
                ADD_FAILURE() << "server sent a frame that is not a JSON object";
            } else if (auto* type = value.as_object().if_contains("type"); type && *type == "ping") {
                ++pings;
            } else {
                messages.push_back(value.as_object());
            }
            changed.notify_all();
            read();
        });
    }

    // Sends one queued frame at a time because the stream allows a single write in flight; the
    // completion pops it and starts the next. The frame stays at the front during the write, so
    // the buffer it points into stays valid. After an error the queue stops draining.
    void write() {
        if (writing || outgoing.empty())
            return;
        writing = true;
        // The frame type is set just before each write, as text and binary frames can interleave.
        ws.text(outgoing.front().second);
        ws.async_write(asio::buffer(outgoing.front().first),
                       [this](boost::system::error_code ec, std::size_t) {
                           writing = false;
                           outgoing.pop_front();
                           if (!ec)
                               write();
                       });
    }

    // Hands the frame to the io thread, so the stream and outgoing are used from one thread and
    // the caller never blocks.
    void post(std::string data, bool text) {
        asio::post(io, [this, data = std::move(data), text]() mutable {
            outgoing.emplace_back(std::move(data), text);
            write();
        });
    }
};

// Connect and handshake run synchronously on the calling thread, so a refused handshake throws
// from the constructor before any thread exists.
TestSocket::TestSocket(std::uint16_t port, const std::string& token)
    : _impl(std::make_shared<Impl>()) {
    auto& impl = *_impl;
    beast::get_lowest_layer(impl.ws).expires_after(waitLimit);
    beast::get_lowest_layer(impl.ws).connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
    impl.ws.set_option(websocket::stream_base::decorator(
        [token](websocket::request_type& req) { req.set(http::field::authorization, "Bearer " + token); }));
    // Incoming messages up to 16 * 1024 * 1024 bytes are accepted.
    impl.ws.read_message_max(16 * 1024 * 1024);
    impl.ws.handshake("127.0.0.1", "/ws");
    // Lifts the connect and handshake deadline so an idle open socket is not cut off during a long
    // test.
    beast::get_lowest_layer(impl.ws).expires_never();
    impl.open = true;
    // The first read is queued before run() starts, so the io_context has work and does not return
    // at once.
    impl.read();
    // The thread holds its own shared_ptr to Impl.
    impl.thread = std::thread([impl = _impl] { impl->io.run(); });
}

TestSocket::~TestSocket() {
    // Stops the loop without a close handshake; the join makes sure no handler runs after this
    // returns.
    _impl->io.stop();
    _impl->thread.join();
}

void TestSocket::send(const bj::object& message) {
    _impl->post(bj::serialize(message), true);
}
void TestSocket::sendText(const std::string& text) {
    _impl->post(text, true);
}
void TestSocket::sendBinary(const std::string& data) {
    _impl->post(data, false);
}

bj::object TestSocket::next() {
    std::unique_lock lock(_impl->mutex);
    // Wakes on a new message or on close; messages queued before a close are still handed out
    // first. Both failures return an empty object.
    if (!_impl->changed.wait_for(lock, waitLimit, [&] { return !_impl->messages.empty() || !_impl->open; })) {
        ADD_FAILURE() << "no message arrived";
        return {};
    }
    if (_impl->messages.empty()) {
        ADD_FAILURE() << "socket closed while a message was expected";
        return {};
    }
    auto message = std::move(_impl->messages.front());
    _impl->messages.pop_front();
    return message;
}

bj::object TestSocket::nextOfType(const std::string& type) {
    for (;;) {
        auto message = next();
        // An empty object from a failed next() ends the loop, so each step waits at most
        // waitLimit.
        if (message.empty() || message.at("type") == type.c_str())
            return message;
    }
}

void TestSocket::waitForPing() {
    // pings is never reset, so once one ping has arrived every later call returns at once.
    std::unique_lock lock(_impl->mutex);
    EXPECT_TRUE(_impl->changed.wait_for(lock, waitLimit, [&] { return _impl->pings > 0; }))
        << "no ping arrived";
}

int TestSocket::waitClosed() {
    std::unique_lock lock(_impl->mutex);
    EXPECT_TRUE(_impl->changed.wait_for(lock, waitLimit, [&] { return !_impl->open; }))
        << "socket stayed open";
    // Still -1 when the socket stayed open past waitLimit.
    return _impl->closeCode;
}

bool TestSocket::isOpen() const {
    std::lock_guard lock(_impl->mutex);
    return _impl->open;
}

void TestSocket::expectNothingPending(bool ignorePresence) {
    // The probe's type is unknown to the server, so its answer is an UNKNOWN_TYPE error; since
    // next() hands out messages in arrival order, anything already queued ahead of that answer
    // fails the checks below.
    sendText(R"({"type":"nothing.pending.probe"})");
    auto reply = next();
    while (ignorePresence && reply["type"] == "presence.changed")
        reply = next();
    EXPECT_EQ(reply["type"], "error") << bj::serialize(reply);
    EXPECT_EQ(reply["code"], "UNKNOWN_TYPE") << bj::serialize(reply);
}

void TestSocket::close() {
    // The posted handler holds its own shared_ptr, and async_close runs on the io thread; the read
    // chain then sees the close and clears open, which waitClosed waits for.
    auto impl = _impl;
    asio::post(impl->io, [impl] {
        impl->ws.async_close(websocket::close_code::normal, [](boost::system::error_code) {});
    });
    waitClosed();
}

} // namespace tolvane::test
