/*
 * Keeps one WebSocket to the server's /ws path, authenticated with a bearer token. A socket moves
 * from _opening to _webSocket once it connects. connect() starts an open and waits on a promise
 * that is finished whether the open succeeds or is abandoned. Any loss or failed open reports the
 * change and, unless disconnect() was called, schedules a retry with backoff. A repeating timer
 * sends keep-alive pongs, and each JSON object frame goes to onMessage. Callbacks may destroy the
 * service, so code after them checks a QPointer first.
 */
#include "services/socket_service.h"

#include "models/json.h"

#include <QCoro/QCoroFuture>
#include <QCoro/QCoroSignal>
#include <QNetworkRequest>
#include <QPointer>
#include <QWebSocket>

#include <algorithm>
#include <utility>

namespace tolvane {
namespace {

const QLatin1StringView typeKey("type");
const QLatin1StringView pingType("ping");
const QLatin1StringView pongType("pong");
const QLatin1StringView secureWebScheme("https");
const QLatin1StringView secureSocketScheme("wss");
const QLatin1StringView plainSocketScheme("ws");
const QLatin1StringView socketPath("/ws");
const QByteArray authorizationHeader("authorization");
const QByteArray bearerPrefix("Bearer ");

QJsonObject pongMessage() {
    return QJsonObject{{typeKey, pongType}};
}

} // namespace

SocketService::SocketService(QString serverUrl, QString token, std::function<void(QJsonObject)> onMessage,
                             std::function<void(bool)> onConnectionChanged, SocketTimings timings,
                             QObject* parent)
    : QObject(parent)
    , _serverUrl(std::move(serverUrl))
    , _token(std::move(token))
    , _onMessage(std::move(onMessage))
    , _onConnectionChanged(std::move(onConnectionChanged))
    , _timings(std::move(timings)) {
    // The ping timer is left repeating, so it fires every keepAlive interval until it is stopped.
    _openTimer.setSingleShot(true);
    _reconnectTimer.setSingleShot(true);
    // When the open limit runs out, the half-open socket is dropped and the same retry path as a
    // failed open follows.
    QObject::connect(&_openTimer, &QTimer::timeout, this, [this] {
        _abandonOpening();
        _disconnected();
    });
    QObject::connect(&_reconnectTimer, &QTimer::timeout, this, [this] { connect(); });
    // Keep-alive sends a pong without being asked, the same message that answers a server ping.
    QObject::connect(&_pingTimer, &QTimer::timeout, this, [this] { send(pongMessage()); });
}

SocketService::~SocketService() {
    // Sockets are our children; cut their signals first so none reaches a half-destroyed service.
    for (QWebSocket* socket : {_opening, _webSocket}) {
        if (socket) {
            QObject::disconnect(socket, nullptr, this, nullptr);
        }
    }
}

QUrl SocketService::socketUrl(const QString& serverUrl) {
    // A URL without a host becomes an invalid QUrl, which _open treats as a failed attempt and
    // answers with a retry.
    QUrl url(serverUrl, QUrl::StrictMode);
    if (!url.isValid() || url.host().isEmpty()) {
        return {};
    }
    url.setScheme(url.scheme() == secureWebScheme ? secureSocketScheme : plainSocketScheme);
    url.setPath(socketPath);
    return url;
}

QCoro::Task<> SocketService::connect() {
    // Clearing the flag re-enables retries after an earlier disconnect(). Stopping the retry timer
    // keeps a pending retry from opening a second socket.
    _closedByRequest = false;
    _reconnectTimer.stop();
    if (!_webSocket && !_opening) {
        _open();
    }
    // There is no promise when the socket is already connected, or when _open failed at once and
    // settled it. Either way connect() returns without waiting.
    if (!_openingDone) {
        co_return;
    }
    // Only the future is used after resuming, so the service may be gone by then.
    const QFuture<void> done = _openingDone->future();
    // The future also finishes on a failed open, so the outcome reaches the caller only through
    // onConnectionChanged.
    co_await done;
}

// Messages sent while not connected are dropped, not queued.
void SocketService::send(const QJsonObject& message) {
    if (!_webSocket || _webSocket->state() != QAbstractSocket::ConnectedState) {
        return;
    }
    _webSocket->sendTextMessage(QString::fromUtf8(json::compact(message)));
}

QCoro::Task<> SocketService::disconnect() {
    // The flag is set first so that a later _disconnected reports the loss without scheduling a
    // retry.
    _closedByRequest = true;
    _reconnectTimer.stop();
    _pingTimer.stop();
    // This settles any connect() still waiting on an open.
    _abandonOpening();
    if (QWebSocket* socket = std::exchange(_webSocket, nullptr)) {
        QObject::disconnect(socket, nullptr, this, nullptr);
        // Detached so the close can complete even if the service is destroyed meanwhile.
        socket->setParent(nullptr);
        const QPointer<SocketService> self(this);
        socket->close(QWebSocketProtocol::CloseCodeNormal);
        if (socket->state() != QAbstractSocket::UnconnectedState) {
            // This waits at most openLimit for the close handshake; the socket is aborted
            // afterwards either way.
            co_await qCoro(socket, &QWebSocket::disconnected, _timings.openLimit);
        }
        socket->abort();
        socket->deleteLater();
        // If the service was destroyed while waiting, its callback is not called.
        if (!self) {
            co_return;
        }
    }
    _onConnectionChanged(false);
}

void SocketService::_open() {
    const QUrl url = socketUrl(_serverUrl);
    if (!url.isValid()) {
        _disconnected();
        return;
    }
    // The socket is a child of the service, so destroying the service deletes it.
    auto* socket = new QWebSocket(QString(), QWebSocketProtocol::VersionLatest, this);
    _opening = socket;
    // A new promise for each open. Starting it keeps awaiting futures pending until _settleOpening
    // finishes it.
    _openingDone.emplace();
    _openingDone->start();
    // The lambdas capture the socket, so _opened and _ended can tell a replaced socket's late
    // signals apart from the current one.
    QObject::connect(socket, &QWebSocket::connected, this, [this, socket] { _opened(socket); });
    QObject::connect(socket, &QWebSocket::disconnected, this, [this, socket] { _ended(socket); });
    QObject::connect(socket, qOverload<QAbstractSocket::SocketError>(&QWebSocket::error), this,
                     [this, socket] { _ended(socket); });
    QObject::connect(socket, &QWebSocket::textMessageReceived, this, &SocketService::_handleFrame);

    QNetworkRequest request(url);
    request.setRawHeader(authorizationHeader, bearerPrefix + _token.toUtf8());
    _openTimer.start(_timings.openLimit);
    // May fail at once (and re-enter _ended) for a URL the socket refuses.
    socket->open(request);
}

void SocketService::_opened(QWebSocket* socket) {
    // A connected signal from a socket that is no longer being opened is ignored.
    if (socket != _opening) {
        return;
    }
    _openTimer.stop();
    _opening = nullptr;
    _webSocket = socket;
    // Resetting the count makes the next loss start again from the first backoff delay.
    _attempts = 0;
    // The promise is settled before the callback so a waiting connect() resumes even if the
    // callback destroys the service.
    _settleOpening();
    const QPointer<SocketService> self(this);
    _onConnectionChanged(true);
    // The callback may have destroyed the service or replaced the socket; keep-alive starts only
    // for the socket just connected.
    if (!self || _webSocket != socket) {
        return;
    }
    _pingTimer.start(_timings.keepAlive);
}

void SocketService::_ended(QWebSocket* socket) {
    // A failed open drops the opening socket and settles the waiting connect() before a retry is
    // scheduled.
    if (socket == _opening) {
        _abandonOpening();
        _disconnected();
    } else if (socket == _webSocket) {
        _disconnected();
    }
}

void SocketService::_abandonOpening() {
    _openTimer.stop();
    if (QWebSocket* socket = std::exchange(_opening, nullptr)) {
        _release(socket);
    }
    _settleOpening();
}

void SocketService::_settleOpening() {
    // Finishing and resetting makes a second call do nothing.
    if (_openingDone) {
        _openingDone->finish();
        _openingDone.reset();
    }
}

void SocketService::_disconnected() {
    // When no socket is live and a retry is already pending, a repeated report would only repeat
    // the notice and advance the backoff.
    if (!_webSocket && _reconnectTimer.isActive()) {
        return;
    }
    if (QWebSocket* socket = std::exchange(_webSocket, nullptr)) {
        _release(socket);
    }
    _pingTimer.stop();
    const QPointer<SocketService> self(this);
    _onConnectionChanged(false);
    if (!self || _closedByRequest) {
        return;
    }
    const auto& delays = _timings.backoff;
    // The index is the attempt count capped at the last entry. With backoff {1s, 2s, 5s}, attempts
    // 0, 1, 2 and 3 wait 1s, 2s, 5s and 5s. An empty list retries at once.
    const std::chrono::milliseconds delay =
        delays.isEmpty() ? std::chrono::milliseconds{0}
                         : delays.at(std::min<qsizetype>(_attempts, delays.size() - 1));
    ++_attempts;
    _reconnectTimer.start(delay);
    Q_EMIT reconnectScheduled(delay.count());
}

void SocketService::_handleFrame(const QString& text) {
    const json::Parsed parsed = json::parse(text.toUtf8());
    // Frames that are not JSON objects are dropped without notice.
    if (!parsed.value || !parsed.value->isObject()) {
        return;
    }
    const QJsonObject message = parsed.value->toObject();
    // A ping is answered and still handed to onMessage like any other message.
    if (message.value(typeKey).toString() == pingType) {
        send(pongMessage());
    }
    _onMessage(message);
}

void SocketService::_release(QWebSocket* socket) {
    // Signals are cut before abort so the abort's own disconnected or error cannot re-enter
    // _ended. Deletion is deferred because this may run inside one of the socket's own signals.
    QObject::disconnect(socket, nullptr, this, nullptr);
    socket->abort();
    socket->deleteLater();
}

} // namespace tolvane
