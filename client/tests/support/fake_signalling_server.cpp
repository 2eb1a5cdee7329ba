/*
 * Plays the signalling side of a call for tests. Every TCP connection is first taken by a raw
 * listener. In accept mode it is handed to a QWebSocketServer for the upgrade; otherwise it is
 * held, its request head is recorded and, in refuse mode, answered with 401 and closed. Each
 * upgrade attempt lands in _handshakes. Upgraded clients' JSON object messages land in _received,
 * where count and waitForMessage look them up. Outgoing messages go only to the most recently
 * connected client.
 */
#include "fake_signalling_server.h"

#include "models/json.h"

#include <QHostAddress>
#include <QTcpSocket>
#include <QTest>
#include <QWebSocket>

namespace tolvane::test {
namespace {

const QByteArray headEnd("\r\n\r\n");
const QByteArray refusal("HTTP/1.1 401 Unauthorized\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");

} // namespace

QByteArray FakeSignallingServer::Handshake::header(const QByteArray& name) const {
    for (const auto& [key, value] : headers) {
        // Case-insensitive because upgraded handshakes keep header names as the client sent them;
        // a missing header yields an empty array.
        if (key.compare(name, Qt::CaseInsensitive) == 0) {
            return value;
        }
    }
    return {};
}

FakeSignallingServer::FakeSignallingServer(QObject* parent)
    : QObject(parent)
    , _ws(QStringLiteral("fake signalling"), QWebSocketServer::NonSecureMode) {
    connect(&_tcp, &QTcpServer::newConnection, this, &FakeSignallingServer::_onNewConnection);
    connect(&_ws, &QWebSocketServer::newConnection, this, &FakeSignallingServer::_onUpgraded);
}

FakeSignallingServer::~FakeSignallingServer() {
    stop();
}

bool FakeSignallingServer::listen(quint16 port) {
    if (!_tcp.listen(QHostAddress::LocalHost, port)) {
        return false;
    }
    // Stores the real port, so listening on port 0 still gives a usable baseUrl.
    _port = _tcp.serverPort();
    return true;
}

void FakeSignallingServer::stop() {
    // Closing the listener first stops new connections before the current ones are dropped.
    _tcp.close();
    dropClients();
}

QString FakeSignallingServer::baseUrl() const {
    return QStringLiteral("http://127.0.0.1:%1").arg(_port);
}

int FakeSignallingServer::openClients() const {
    return int(std::count_if(_clients.begin(), _clients.end(), [](const QPointer<QWebSocket>& c) {
        return c && c->state() == QAbstractSocket::ConnectedState;
    }));
}

int FakeSignallingServer::heldConnections() const {
    return int(std::count_if(_held.begin(), _held.end(), [](const QPointer<QTcpSocket>& s) {
        return s && s->state() == QAbstractSocket::ConnectedState;
    }));
}

void FakeSignallingServer::sendJson(const QJsonObject& message) {
    sendText(QString::fromUtf8(json::compact(message)));
}

void FakeSignallingServer::sendText(const QString& text) {
    // Only the newest client receives messages. If it is gone, nothing is sent, even if older
    // clients remain.
    if (!_clients.isEmpty() && _clients.last()) {
        _clients.last()->sendTextMessage(text);
    }
}

void FakeSignallingServer::sendBinary(const QByteArray& data) {
    if (!_clients.isEmpty() && _clients.last()) {
        _clients.last()->sendBinaryMessage(data);
    }
}

void FakeSignallingServer::sendPing() {
    sendJson(QJsonObject{{QStringLiteral("type"), QStringLiteral("ping")}});
}

void FakeSignallingServer::dropClients() {
    for (const QPointer<QWebSocket>& client : std::as_const(_clients)) {
        if (client) {
            client->abort();
        }
    }
    for (const QPointer<QTcpSocket>& socket : std::as_const(_held)) {
        if (socket) {
            socket->abort();
        }
    }
}

int FakeSignallingServer::count(const QString& type) const {
    // Counts only messages that parsed as JSON objects; a missing "type" reads as an empty string.
    return int(std::count_if(_received.begin(), _received.end(), [&](const QJsonObject& m) {
        return m.value(QStringLiteral("type")).toString() == type;
    }));
}

std::optional<QJsonObject> FakeSignallingServer::waitForMessage(const QString& type, int timeoutMs) {
    const auto find = [&]() -> std::optional<QJsonObject> {
        for (const QJsonObject& m : std::as_const(_received)) {
            if (m.value(QStringLiteral("type")).toString() == type) {
                return m;
            }
        }
        return std::nullopt;
    };
    (void)QTest::qWaitFor([&] { return find().has_value(); }, timeoutMs);
    return find();
}

void FakeSignallingServer::_onNewConnection() {
    while (QTcpSocket* socket = _tcp.nextPendingConnection()) {
        ++_attempts;
        if (_mode == Mode::accept) {
            // The WebSocket server reads the upgrade request itself, reaching _onUpgraded on
            // success.
            _ws.handleConnection(socket);
            continue;
        }
        socket->setParent(this);
        // Held sockets stay open until refused, dropped or closed by the client; heldConnections
        // counts those still connected.
        _held.append(socket);
        connect(socket, &QTcpSocket::readyRead, this, [this, socket] { _readHead(socket); });
        connect(socket, &QTcpSocket::disconnected, this, [this, socket] {
            // _ended counts closes of held and upgraded connections alike.
            ++_ended;
            socket->deleteLater();
        });
    }
}

void FakeSignallingServer::_readHead(QTcpSocket* socket) {
    // Held until the whole request head is in; a refusal needs it to be a well-formed answer.
    const QByteArray buffered = socket->peek(64 * 1024);
    const qsizetype end = buffered.indexOf(headEnd);
    // The property ensures a head is parsed once, even if more readyRead signals follow.
    if (end < 0 || socket->property("headRead").toBool()) {
        return;
    }
    socket->setProperty("headRead", true);
    // Only the head is consumed, and any bytes after it stay unread. For example, "GET /ws
    // HTTP/1.1" gives path "/ws".
    const QList<QByteArray> lines = socket->read(end + headEnd.size()).split('\n');
    Handshake handshake;
    const QList<QByteArray> requestLine = lines.value(0).trimmed().split(' ');
    handshake.path = requestLine.value(1);
    for (qsizetype i = 1; i < lines.size(); ++i) {
        // Trimming removes the '\r' left by splitting on '\n'.
        const QByteArray line = lines.at(i).trimmed();
        const qsizetype colon = line.indexOf(':');
        if (colon > 0) {
            handshake.headers.append({line.left(colon).trimmed(), line.mid(colon + 1).trimmed()});
        }
    }
    _handshakes.append(handshake);
    // In any other mode nothing is written, and the socket is left open with no answer.
    if (_mode == Mode::refuse) {
        socket->write(refusal);
        socket->disconnectFromHost();
    }
}

void FakeSignallingServer::_onUpgraded() {
    while (QWebSocket* client = _ws.nextPendingConnection()) {
        client->setParent(this);
        Handshake handshake;
        // The path is taken fully encoded, so it compares like the path in a held handshake's
        // request line.
        handshake.path = client->requestUrl().path(QUrl::FullyEncoded).toUtf8();
        const QNetworkRequest request = client->request();
        for (const QByteArray& name : request.rawHeaderList()) {
            handshake.headers.append({name, request.rawHeader(name)});
        }
        _handshakes.append(handshake);
        _clients.append(client);
        connect(client, &QWebSocket::textMessageReceived, this, [this](const QString& text) {
            const json::Parsed parsed = json::parse(text.toUtf8());
            // Text that is not a JSON object is dropped, and binary messages are never recorded.
            if (parsed.value && parsed.value->isObject()) {
                _received.append(parsed.value->toObject());
                Q_EMIT messageReceived(_received.last());
            }
        });
        // The server socket answers a client's close frame with its own, announcing it with aboutToClose;
        // a lost connection skips that, and closeCode() would then still read its default of 1000.
        connect(client, &QWebSocket::aboutToClose, this, [client] { client->setProperty("closing", true); });
        connect(client, &QWebSocket::disconnected, this, [this, client] {
            ++_ended;
            // Only connections closed with a close frame record a code; lost ones record none.
            if (client->property("closing").toBool()) {
                _closeCodes.append(int(client->closeCode()));
            }
            client->deleteLater();
        });
    }
}

} // namespace tolvane::test
