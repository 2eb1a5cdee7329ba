/*
 * Serves HTTP and signalling WebSockets on one io_context. An acceptor coroutine takes each TCP
 * connection, optionally wraps it in TLS, and reads requests on it until the client stops or
 * upgrades. Plain requests go to Api, and a login's password check runs on a small thread pool
 * before resuming on the I/O thread. An upgraded connection becomes a SocketSession, which
 * registers with the Hub, passes it each received frame and queues outgoing ones. Server hides
 * Impl; run blocks in the io_context until stop is called from another thread.
 */
#include "server.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include <deque>
#include <iostream>
#include <optional>

#include "api.h"
#include "hub.h"
#include "store.h"

namespace tolvane {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;
using asio::awaitable;

namespace {

// Awaiting with noThrow yields a tuple whose first element is the error code instead of throwing,
// so each read, write and wait below tests that code itself.
constexpr auto noThrow = asio::as_tuple(asio::use_awaitable);
constexpr std::size_t maxHeaderBytes = 16 * 1024;
constexpr std::size_t maxBodyBytes = 64 * 1024;
constexpr std::size_t maxMessageBytes = 64 * 1024;
// A socket whose peer does not read falls this far behind before it is dropped.
constexpr std::size_t maxQueuedBytes = 4 * 1024 * 1024;
// Cap on sign-ins whose password check is running or waiting for the pool, counted in
// Impl::pendingLogins.
constexpr std::size_t maxPendingLogins = 64;
// Several devices and a few half-dead sockets awaiting their idle timeout fit well below this.
constexpr std::size_t maxSocketsPerUser = 16;
constexpr std::string_view socketPath = "/ws";
constexpr std::string_view serverName = "tolvane-server";
// A browser cannot set headers on a WebSocket; it offers the token as the subprotocol
// "bearer.<token>" next to this one, and the answer names only this one.
constexpr std::string_view socketProtocol = "tolvane.v1";
constexpr std::string_view bearerProtocolPrefix = "bearer.";

// Completion handler for spawned coroutines: a null pointer means normal completion, and a
// coroutine that ended with a std::exception is logged rather than rethrown into io.run.
void reportFailure(std::exception_ptr failure) {
    if (!failure)
        return;
    try {
        std::rethrow_exception(failure);
    } catch (const std::exception& e) {
        std::cerr << "tolvane-server: connection ended by an internal error: " << e.what() << '\n';
    }
}

struct OfferedProtocols {
    bool tolvane = false;
    std::optional<std::string> token;
};

// Walks every Sec-WebSocket-Protocol header and every comma-separated item in it, trimming spaces
// and tabs. "tolvane.v1, bearer.abc" sets tolvane and the token "abc"; if several bearer items
// appear, the last one wins.
OfferedProtocols offeredProtocols(const http::request<http::string_body>& request) {
    OfferedProtocols offered;
    for (auto [it, end] = request.equal_range(http::field::sec_websocket_protocol); it != end; ++it) {
        std::string_view list = it->value();
        while (!list.empty()) {
            const auto comma = list.find(',');
            auto item = list.substr(0, comma);
            list = comma == std::string_view::npos ? std::string_view() : list.substr(comma + 1);
            while (!item.empty() && (item.front() == ' ' || item.front() == '\t'))
                item.remove_prefix(1);
            while (!item.empty() && (item.back() == ' ' || item.back() == '\t'))
                item.remove_suffix(1);
            if (item == socketProtocol)
                offered.tolvane = true;
            else if (item.starts_with(bearerProtocolPrefix))
                offered.token = std::string(item.substr(bearerProtocolPrefix.size()));
        }
    }
    return offered;
}

awaitable<void> shutdownStream(beast::tcp_stream& stream) {
    boost::system::error_code ec;
    // Plain TCP only half-closes the sending side, and the error is ignored because the peer may
    // already be gone.
    stream.socket().shutdown(tcp::socket::shutdown_send, ec);
    co_return;
}

awaitable<void> shutdownStream(beast::ssl_stream<beast::tcp_stream>& stream) {
    // The TLS close exchange is bounded by 5 s, so a peer that never answers cannot hold the
    // coroutine.
    beast::get_lowest_layer(stream).expires_after(std::chrono::seconds(5));
    co_await stream.async_shutdown(noThrow);
}

} // namespace

struct Server::Impl {
    // Members are built in declaration order: options, io, store, then hub (which needs io and
    // store), then api and the pool.
    explicit Impl(ServerOptions o)
        : options(std::move(o))
        , store(options.dbPath)
        , hub(io, store, options.callTimeout)
        , api(store, hub, options)
        , passwordPool(static_cast<std::size_t>(options.passwordWorkers)) {}
    // The pool is stopped and its threads joined before the remaining members are destroyed.
    ~Impl() {
        passwordPool.stop();
        passwordPool.join();
    }

    awaitable<void> listen();
    template <class Stream> awaitable<void> serveHttp(Stream stream, std::string remoteAddress);
    awaitable<void> serveTls(beast::tcp_stream stream, std::string remoteAddress);
    awaitable<bool> checkPasswordOffThread(PendingLogin login);
    template <class Stream>
    awaitable<http::response<http::string_body>> answer(http::request<http::string_body> request,
                                                        std::string remoteAddress);

    ServerOptions options;
    // Only read and changed on the I/O thread, inside answer.
    std::size_t pendingLogins = 0;
    // Declared before everything that holds its timers and sockets, so it outlives them.
    asio::io_context io{1};
    Store store;
    Hub hub;
    Api api;
    asio::thread_pool passwordPool;
    // Set only when a certificate was given; its presence makes listen hand each connection to
    // serveTls.
    std::optional<ssl::context> tls;
    tcp::acceptor acceptor{io};
};

namespace {

http::response<http::string_body> makeResponse(const HttpResponse& response, unsigned version,
                                               bool keepAlive) {
    // Every reply is JSON that must not be cached; prepare_payload sets Content-Length from the
    // body.
    http::response<http::string_body> res{static_cast<http::status>(response.status), version};
    res.set(http::field::server, serverName);
    res.set(http::field::content_type, "application/json; charset=utf-8");
    res.set(http::field::cache_control, "no-store");
    res.body() = response.body;
    res.keep_alive(keepAlive);
    res.prepare_payload();
    return res;
}

// One signalling socket. All its work runs on the I/O thread; outgoing frames are queued so that
// only one write is in flight.
template <class Stream>
class SocketSession : public Connection, public std::enable_shared_from_this<SocketSession<Stream>> {
public:
    SocketSession(Hub& hub, const ServerOptions& options, Stream stream)
        : _hub(hub)
        , _options(options)
        , _ws(std::move(stream))
        , _pingTimer(_ws.get_executor()) {}

    // The HTTP deadline is cleared and the WebSocket takes over timing: the handshake must finish
    // within requestTimeout, and a socket silent for idleTimeout is dropped. Beast's own
    // keep-alive pings are off because _pingLoop sends application-level ping messages instead.
    awaitable<void> run(http::request<http::string_body> request, Authenticated auth, bool answerProtocol) {
        auto self = this->shared_from_this();
        beast::get_lowest_layer(_ws).expires_never();
        websocket::stream_base::timeout timeout{};
        timeout.handshake_timeout = _options.requestTimeout;
        timeout.idle_timeout = _options.idleTimeout;
        timeout.keep_alive_pings = false;
        _ws.set_option(timeout);
        _ws.set_option(websocket::stream_base::decorator([answerProtocol](websocket::response_type& res) {
            res.set(http::field::server, serverName);
            if (answerProtocol)
                res.set(http::field::sec_websocket_protocol, socketProtocol);
        }));
        // A message over 64 KiB fails the read, which ends the loop below and detaches the socket.
        _ws.read_message_max(maxMessageBytes);
        if (auto [ec] = co_await _ws.async_accept(request, noThrow); ec)
            co_return;
        // _open is set before attach so that session.ready, sent from within attach, passes send's
        // check.
        _open = true;
        _ws.text(true);
        _hub.attach(self, auth.user.id, auth.tokenDigest);
        asio::co_spawn(_ws.get_executor(), _pingLoop(self), reportFailure);

        beast::flat_buffer buffer;
        for (;;) {
            auto [ec, size] = co_await _ws.async_read(buffer, noThrow);
            if (ec)
                break;
            try {
                if (_ws.got_text())
                    _hub.receive(*this,
                                 std::string_view(static_cast<const char*>(buffer.data().data()), size));
                else
                    _hub.refuse(*this, "INVALID_MESSAGE", "Binary frames are not accepted");
            } catch (const std::exception& e) {
                std::cerr << "tolvane-server: message handling failed: " << e.what() << '\n';
            }
            buffer.consume(buffer.size());
        }
        // Cleared before detach, so anything the hub sends to this socket while detaching is
        // dropped by send.
        _open = false;
        // Cancelling wakes _pingLoop with an error, so it exits and releases its reference to the
        // session.
        _pingTimer.cancel();
        _hub.detach(*this);
    }

    void send(std::string text) override {
        if (!_open || _closing)
            return;
        // The limit counts bytes still queued plus this message: with 4 MiB minus 10 bytes
        // waiting, an 11-byte message trips it. The socket is then closed at the TCP layer with no
        // close frame, which ends the pending read.
        _queuedBytes += text.size();
        if (_queuedBytes > maxQueuedBytes) {
            std::cerr << "tolvane-server: dropping a socket that does not read its messages\n";
            _closing = true;
            beast::get_lowest_layer(_ws).close();
            return;
        }
        _queue.push_back(std::move(text));
        _startWriting();
    }

    void close() override {
        if (!_open || _closing)
            return;
        _closing = true;
        // Queues no data; the write loop sends the close frame only after the queue has drained,
        // so messages queued earlier still go out first.
        _startWriting();
    }

private:
    // At most one write loop runs at a time; a running loop picks up newly queued entries through
    // its while condition.
    void _startWriting() {
        if (_writing)
            return;
        _writing = true;
        asio::co_spawn(_ws.get_executor(), _writeLoop(this->shared_from_this()), reportFailure);
    }

    awaitable<void> _writeLoop([[maybe_unused]] std::shared_ptr<SocketSession> self) {
        while (!_queue.empty()) {
            auto [ec, size] = co_await _ws.async_write(asio::buffer(_queue.front()), noThrow);
            if (ec) {
                // After a write error the queue is abandoned, and _writing is cleared so a later
                // send could start a new loop.
                _queue.clear();
                _writing = false;
                co_return;
            }
            // Popped only after the write completes, because the buffer points into the front
            // string while the write is in flight.
            _queuedBytes -= _queue.front().size();
            _queue.pop_front();
        }
        // The close frame is sent only while the read loop is still running.
        if (_closing && _open)
            co_await _ws.async_close(websocket::close_code::normal, noThrow);
        _writing = false;
    }

    awaitable<void> _pingLoop([[maybe_unused]] std::shared_ptr<SocketSession> self) {
        while (_open) {
            _pingTimer.expires_after(_options.pingInterval);
            auto [ec] = co_await _pingTimer.async_wait(noThrow);
            if (ec || !_open)
                break;
            // Pings go through send, so they share the queue and the byte limit with all other
            // messages.
            send(R"({"type":"ping"})");
        }
    }

    Hub& _hub;
    const ServerOptions& _options;
    websocket::stream<Stream> _ws;
    asio::steady_timer _pingTimer;
    std::deque<std::string> _queue;
    std::size_t _queuedBytes = 0;
    bool _open = false;
    bool _closing = false;
    bool _writing = false;
};

} // namespace

awaitable<void> Server::Impl::listen() {
    for (;;) {
        // operation_aborted ends listening; other accept errors pause and retry below.
        auto [ec, socket] = co_await acceptor.async_accept(noThrow);
        if (ec == asio::error::operation_aborted)
            co_return;
        if (ec) {
            // Out of descriptors and the like: wait a moment instead of spinning.
            asio::steady_timer pause(io, std::chrono::milliseconds(100));
            co_await pause.async_wait(noThrow);
            continue;
        }
        boost::system::error_code addressError;
        // If the peer has already gone, remote_endpoint fails and the address of a default
        // endpoint is recorded instead.
        auto remote = socket.remote_endpoint(addressError).address().to_string();
        // Signalling is many small messages: Nagle would hold one back until the peer acknowledged the
        // previous, and a peer that delays its acknowledgement (40 ms on Linux) delays the call.
        socket.set_option(tcp::no_delay(true), addressError);
        beast::tcp_stream stream(std::move(socket));
        if (tls)
            asio::co_spawn(io, serveTls(std::move(stream), std::move(remote)), reportFailure);
        else
            asio::co_spawn(io, serveHttp(std::move(stream), std::move(remote)), reportFailure);
    }
}

awaitable<void> Server::Impl::serveTls(beast::tcp_stream stream, std::string remoteAddress) {
    beast::ssl_stream<beast::tcp_stream> secure(std::move(stream), *tls);
    // The TLS handshake shares the request deadline; serveHttp sets a fresh one for each request.
    beast::get_lowest_layer(secure).expires_after(options.requestTimeout);
    if (auto [ec] = co_await secure.async_handshake(ssl::stream_base::server, noThrow); ec)
        co_return;
    co_await serveHttp(std::move(secure), std::move(remoteAddress));
}

template <class Stream> awaitable<void> Server::Impl::serveHttp(Stream stream, std::string remoteAddress) {
    beast::flat_buffer buffer;
    for (;;) {
        // One deadline for the whole request, so a client that trickles bytes is cut off.
        beast::get_lowest_layer(stream).expires_after(options.requestTimeout);
        http::request_parser<http::string_body> parser;
        parser.header_limit(maxHeaderBytes);
        parser.body_limit(maxBodyBytes);
        // A new parser is made for each request, but buffer is kept, so bytes of a pipelined next
        // request read along with this one are not lost.
        auto [ec, size] = co_await http::async_read(stream, buffer, parser, noThrow);
        // A clean close, a timeout or a cancellation ends the connection without a reply.
        if (ec == http::error::end_of_stream || ec == beast::error::timeout ||
            ec == asio::error::operation_aborted)
            break;
        if (ec) {
            HttpResponse refusal = ec == http::error::body_limit ? Api::error(413, "Request body too large")
                                   : ec == http::error::header_limit
                                       ? Api::error(431, "Request header too large")
                                       : Api::error(400, "Malformed request");
            auto res = makeResponse(refusal, 11, false);
            co_await http::async_write(stream, res, noThrow);
            co_await shutdownStream(stream);
            // Closing with unread input would reset the connection and could destroy the answer
            // before the client reads it; read a bounded amount of what is still coming first.
            auto& socket = beast::get_lowest_layer(stream);
            socket.expires_after(std::chrono::seconds(2));
            char sink[4096];
            std::size_t drained = 0;
            // Drains at most 16 × 64 KiB = 1 MiB, stopping earlier when the peer closes, a read
            // fails or the 2 s deadline passes.
            while (drained < maxBodyBytes * 16) {
                auto [readError, n] = co_await socket.async_read_some(asio::buffer(sink), noThrow);
                if (readError)
                    break;
                drained += n;
            }
            co_return;
        }
        auto request = parser.release();

        if (websocket::is_upgrade(request)) {
            // The query string is cut off before comparing, so "/ws?x=1" matches socketPath.
            const auto path = std::string(request.target().substr(0, request.target().find('?')));
            std::optional<Authenticated> auth;
            bool answerProtocol = false;
            if (path == socketPath) {
                const auto offered = offeredProtocols(request);
                const auto header = request[http::field::authorization];
                // The token subprotocol only counts next to ours: the answer must name an offered
                // subprotocol, and it must not be the one carrying the token.
                if (header.empty() && offered.token && offered.tolvane)
                    auth = api.authenticateToken(*offered.token);
                else
                    auth = api.authenticate(header);
                // Set whenever tolvane.v1 was offered, even with header authentication, so the
                // reply names only a subprotocol the client listed.
                answerProtocol = offered.tolvane;
            }
            std::optional<HttpResponse> refusal;
            if (!auth)
                refusal = path == socketPath ? Api::error(401, "Unauthorized") : Api::error(404, "Not found");
            else if (hub.socketCount(auth->user.id) >= maxSocketsPerUser)
                refusal = Api::error(429, "Too many open connections for this user");
            if (refusal) {
                auto res = makeResponse(*refusal, request.version(), false);
                co_await http::async_write(stream, res, noThrow);
                // After a refused upgrade the loop ends and the stream is shut down rather than
                // kept for further requests.
                break;
            }
            // The stream moves into the session; this coroutine waits until the socket closes and
            // returns without shutdownStream, since the stream no longer belongs to it.
            auto session = std::make_shared<SocketSession<Stream>>(hub, options, std::move(stream));
            co_await session->run(std::move(request), std::move(*auth), answerProtocol);
            co_return;
        }

        const bool keepAlive = request.keep_alive();
        auto res = co_await answer<Stream>(std::move(request), remoteAddress);
        res.keep_alive(keepAlive);
        // The request deadline covered reading; a slow password check must not eat the reply's time.
        beast::get_lowest_layer(stream).expires_after(options.requestTimeout);
        auto [writeError, written] = co_await http::async_write(stream, res, noThrow);
        if (writeError || !keepAlive)
            break;
    }
    co_await shutdownStream(stream);
}

awaitable<bool> Server::Impl::checkPasswordOffThread(PendingLogin login) {
    // Runs Api::checkPassword on the pool and posts the result through the handler's associated
    // executor, so the awaiting coroutine resumes on the I/O thread, where api and store may be
    // used.
    return asio::async_initiate<decltype(asio::use_awaitable), void(bool)>(
        [this, login = std::move(login)](auto handler) mutable {
            asio::post(passwordPool, [login = std::move(login), handler = std::move(handler)]() mutable {
                const bool matches = Api::checkPassword(login);
                auto executor = asio::get_associated_executor(handler);
                asio::post(executor, [handler = std::move(handler), matches]() mutable {
                    std::move(handler)(matches);
                });
            });
        },
        asio::use_awaitable);
}

template <class Stream>
awaitable<http::response<http::string_body>> Server::Impl::answer(http::request<http::string_body> request,
                                                                  std::string remoteAddress) {
    HttpRequest plain{std::string(request.method_string()), std::string(request.target()),
                      std::string(request[http::field::authorization]), std::move(request.body()),
                      std::move(remoteAddress)};
    HttpResponse response;
    try {
        auto result = api.handle(plain);
        auto* login = std::get_if<PendingLogin>(&result);
        // With 64 checks already pending, a 65th concurrent sign-in is answered with 503 at once.
        if (login && pendingLogins >= maxPendingLogins) {
            // Checks run a few at a time; a burst beyond this is turned away rather than queued without
            // bound.
            response = Api::error(503, "Too many sign-ins at once. Try again shortly.");
        } else if (login) {
            ++pendingLogins;
            // Decrements the counter when the scope ends, whether finishLogin returns or throws.
            struct Done {
                std::size_t& count;
                ~Done() { --count; }
            } done{pendingLogins};
            // argon2id takes a noticeable slice of CPU and memory; keep it off the I/O thread.
            const bool matches = co_await checkPasswordOffThread(*login);
            response = api.finishLogin(*login, matches);
        } else {
            response = std::get<HttpResponse>(std::move(result));
        }
    } catch (const std::exception& e) {
        std::cerr << "tolvane-server: request failed: " << e.what() << '\n';
        response = Api::error(500, "Server error");
    }
    // Keep-alive is set to true here, but serveHttp overwrites it with the request's own value.
    co_return makeResponse(response, request.version(), true);
}

Server::Server(ServerOptions options)
    : _impl(std::make_unique<Impl>(std::move(options))) {
    auto& impl = *_impl;
    const auto& o = impl.options;
    if (o.tlsCert) {
        impl.tls.emplace(ssl::context::tls_server);
        // SSLv2, SSLv3, TLS 1.0 and TLS 1.1 are switched off for every connection.
        impl.tls->set_options(ssl::context::default_workarounds | ssl::context::no_sslv2 |
                              ssl::context::no_sslv3 | ssl::context::no_tlsv1 | ssl::context::no_tlsv1_1);
        boost::system::error_code ec;
        impl.tls->use_certificate_chain_file(*o.tlsCert, ec);
        if (ec)
            throw StartError("cannot load TLS certificate " + *o.tlsCert + ": " + ec.message());
        impl.tls->use_private_key_file(*o.tlsKey, ssl::context::pem, ec);
        if (ec)
            throw StartError("cannot load TLS key " + *o.tlsKey + ": " + ec.message());
    }

    boost::system::error_code ec;
    const auto address = asio::ip::make_address(o.host, ec);
    if (ec)
        throw StartError("--listen: \"" + o.host + "\" is not an IP address");
    const tcp::endpoint endpoint(address, o.port);
    const auto where = o.host + ":" + std::to_string(o.port);
    auto& acceptor = impl.acceptor;
    if (acceptor.open(endpoint.protocol(), ec); ec)
        throw StartError("cannot listen on " + where + ": " + ec.message());
    // reuse_address lets a restart bind while old connections linger; its error is ignored.
    acceptor.set_option(asio::socket_base::reuse_address(true), ec);
    if (acceptor.bind(endpoint, ec); ec)
        throw StartError("cannot listen on " + where + ": " + ec.message());
    if (acceptor.listen(asio::socket_base::max_listen_connections, ec); ec)
        throw StartError("cannot listen on " + where + ": " + ec.message());
}

Server::~Server() = default;

std::uint16_t Server::port() const {
    // Reports the port actually bound, which differs from the option when port 0 was requested.
    return _impl->acceptor.local_endpoint().port();
}

Store& Server::store() {
    return _impl->store;
}

void Server::run() {
    // listen is spawned first, so run has work and keeps going until stop is called.
    asio::co_spawn(_impl->io, _impl->listen(), reportFailure);
    _impl->io.run();
}

void Server::stop() {
    // io_context::stop may be called from another thread, which is how the signal waiter ends run.
    _impl->io.stop();
}

} // namespace tolvane
