/*
 * Listens on one loopback port and splices each incoming connection onto one of two local
 * backends. The backend is picked once, from the path in the first request line: "/ws" or
 * "/ws?..." goes to the signalling port, anything else to the HTTP port. After that, relay copies
 * bytes in both directions and carries a close from either side to the other.
 */
#include "combined_server.h"

#include <QHostAddress>
#include <QTcpSocket>

namespace tolvane::test {
namespace {

// Copies everything from one socket to the other and ends both together.
void relay(QTcpSocket* from, QTcpSocket* to) {
    QObject::connect(from, &QTcpSocket::readyRead, to, [from, to] { to->write(from->readAll()); });
    QObject::connect(from, &QTcpSocket::disconnected, to, [from, to] {
        // Bytes still buffered on the closing side are flushed before the other side is ended, so
        // a reply sent just before a close is not cut short.
        to->write(from->readAll());
        to->disconnectFromHost();
    });
}

} // namespace

CombinedServer::CombinedServer(quint16 httpPort, quint16 signallingPort, QObject* parent)
    : QObject(parent)
    , _httpPort(httpPort)
    , _signallingPort(signallingPort) {
    // No port given, so the system picks a free one, which baseUrl reads back.
    _server.listen(QHostAddress::LocalHost);
    connect(&_server, &QTcpServer::newConnection, this, [this] {
        while (QTcpSocket* client = _server.nextPendingConnection()) {
            client->setParent(this);
            connect(client, &QTcpSocket::readyRead, this, [this, client] { _route(client); });
            connect(client, &QTcpSocket::disconnected, client, &QObject::deleteLater);
        }
    });
}

QString CombinedServer::baseUrl() const {
    return QStringLiteral("http://127.0.0.1:%1").arg(_server.serverPort());
}

void CombinedServer::_route(QTcpSocket* client) {
    const QByteArray head = client->peek(4096);
    const qsizetype lineEnd = head.indexOf("\r\n");
    // Waits until a whole request line is buffered. The property stops a second routing once the
    // connection has been spliced.
    if (lineEnd < 0 || client->property("routed").toBool()) {
        return;
    }
    client->setProperty("routed", true);
    // peek left every byte in the client's buffer to be sent upstream on connect, so this handler
    // must not fire again.
    QObject::disconnect(client, &QTcpSocket::readyRead, this, nullptr);
    const QList<QByteArray> requestLine = head.left(lineEnd).split(' ');
    const QByteArray path = requestLine.value(1);
    // For example, "GET /ws?x=1 HTTP/1.1" yields path "/ws?x=1" and goes to signalling, while
    // "/wsx" goes to HTTP.
    const bool signalling = path == "/ws" || path.startsWith("/ws?");

    // Parented to client, so the upstream socket is deleted together with it.
    auto* upstream = new QTcpSocket(client);
    relay(upstream, client);
    // What the client sent so far waits in its buffer until the other side is there.
    connect(upstream, &QTcpSocket::connected, upstream, [client, upstream] {
        relay(client, upstream);
        upstream->write(client->readAll());
    });
    // If the backend cannot be reached or fails, the client connection is closed instead of left
    // waiting.
    connect(upstream, &QTcpSocket::errorOccurred, client, [client] { client->disconnectFromHost(); });
    upstream->connectToHost(QHostAddress::LocalHost, signalling ? _signallingPort : _httpPort);
}

} // namespace tolvane::test
