/*
 * Serves scripted HTTP/1.1 replies over raw TCP sockets. Incoming bytes pile up in a per-socket
 * buffer until a full head and its Content-Length body are present. Each complete request is then
 * recorded, announced through requestReceived and answered. The answer is a queued one-shot reply
 * for its method and path if one is left, else the standing reply, else a 404. Replies can be
 * delayed, withheld or replaced by an abrupt close, and keep-alive decides whether the connection
 * stays open afterwards.
 */
#include "fake_call_server.h"

#include <QJsonDocument>
#include <QTcpSocket>
#include <QTimer>

namespace tolvane::test {
namespace {

QString key(const QByteArray& method, const QString& path) {
    // For example, "POST" and "/api/calls" give "POST /api/calls"; the path includes any query
    // string, so it must match exactly.
    return QString::fromLatin1(method) + u' ' + path;
}

QByteArray reasonPhrase(int status) {
    switch (status) {
    case 200:
        return "OK";
    case 201:
        return "Created";
    case 204:
        return "No Content";
    case 400:
        return "Bad Request";
    case 401:
        return "Unauthorized";
    case 404:
        return "Not Found";
    case 409:
        return "Conflict";
    case 429:
        return "Too Many Requests";
    case 500:
        return "Internal Server Error";
    case 502:
        return "Bad Gateway";
    default:
        // Codes not listed still get a well-formed status line with this generic phrase.
        return "Status";
    }
}

} // namespace

std::optional<QByteArray> RecordedRequest::header(const QByteArray& name) const {
    // Stored names are lower-cased on parse, so the lookup is case-insensitive; the first match
    // wins when a header repeats.
    const QByteArray wanted = name.toLower();
    for (const auto& [n, value] : headers) {
        if (n == wanted) {
            return value;
        }
    }
    return std::nullopt;
}

ScriptedReply ScriptedReply::json(int status, const QJsonObject& body) {
    return raw(status, QJsonDocument(body).toJson(QJsonDocument::Compact));
}

ScriptedReply ScriptedReply::json(int status, const QJsonArray& body) {
    return raw(status, QJsonDocument(body).toJson(QJsonDocument::Compact));
}

ScriptedReply ScriptedReply::raw(int status, QByteArray body, QByteArray contentType) {
    ScriptedReply reply;
    reply.status = status;
    reply.body = std::move(body);
    // An empty contentType sends no Content-Type header at all.
    if (!contentType.isEmpty()) {
        reply.headers.append({"Content-Type", std::move(contentType)});
    }
    return reply;
}

ScriptedReply ScriptedReply::holding() {
    ScriptedReply reply;
    reply.mode = Mode::hold;
    return reply;
}

ScriptedReply ScriptedReply::closing() {
    ScriptedReply reply;
    reply.mode = Mode::close;
    return reply;
}

FakeCallServer::FakeCallServer(QObject* parent)
    : QObject(parent) {
    // Port 0 lets the system pick a free port. Failing to listen aborts the test run at once.
    if (!_server.listen(QHostAddress::LocalHost, 0)) {
        qFatal("fake call server cannot listen: %s", qPrintable(_server.errorString()));
    }
    connect(&_server, &QTcpServer::newConnection, this, &FakeCallServer::_onNewConnection);
}

FakeCallServer::~FakeCallServer() {
    // Aborting here closes held connections before the sockets, children of this object, are
    // destroyed.
    dropConnections();
}

quint16 FakeCallServer::port() const {
    return _server.serverPort();
}

QString FakeCallServer::baseUrl() const {
    return QStringLiteral("http://127.0.0.1:%1").arg(port());
}

void FakeCallServer::setReply(const QByteArray& method, const QString& path, ScriptedReply reply) {
    // A second call for the same method and path replaces the earlier standing reply.
    _standing.insert(key(method, path), std::move(reply));
}

void FakeCallServer::queueReply(const QByteArray& method, const QString& path, ScriptedReply reply) {
    // Queued replies are used in the order queued, one per request, before falling back to the
    // standing reply.
    _queued[key(method, path)].append(std::move(reply));
}

void FakeCallServer::setKeepAlive(bool keepAlive) {
    _keepAlive = keepAlive;
}

void FakeCallServer::setGreeting(QByteArray greeting) {
    _greeting = std::move(greeting);
}

QList<RecordedRequest> FakeCallServer::requests(const QString& path) const {
    QList<RecordedRequest> matching;
    for (const RecordedRequest& request : _requests) {
        if (request.path == path) {
            matching.append(request);
        }
    }
    return matching;
}

int FakeCallServer::openConnections() const {
    int open = 0;
    for (const QPointer<QTcpSocket>& socket : _sockets) {
        // Entries for deleted sockets read as null through QPointer and are skipped, as are
        // sockets still closing.
        if (socket && socket->state() == QAbstractSocket::ConnectedState) {
            ++open;
        }
    }
    return open;
}

void FakeCallServer::dropConnections() {
    for (const QPointer<QTcpSocket>& socket : _sockets) {
        if (socket) {
            // abort drops the connection immediately without flushing, including ones held by a
            // hold reply.
            socket->abort();
        }
    }
}

void FakeCallServer::_onNewConnection() {
    while (QTcpSocket* socket = _server.nextPendingConnection()) {
        ++_connectionCount;
        socket->setParent(this);
        // The list only grows; QPointer turns entries for deleted sockets into nulls.
        _sockets.append(socket);
        connect(socket, &QTcpSocket::readyRead, this, [this, socket] { _onReadyRead(socket); });
        connect(socket, &QTcpSocket::disconnected, this, [this, socket] {
            // The partial request buffer of a closed connection is discarded.
            _buffers.remove(socket);
            socket->deleteLater();
        });
        if (!_greeting.isEmpty()) {
            // Written before any request is read, so the client sees it as the first bytes of the
            // response.
            socket->write(_greeting);
        }
    }
}

void FakeCallServer::_onReadyRead(QTcpSocket* socket) {
    QByteArray& buffer = _buffers[socket];
    // Loops so that several pipelined requests arriving in one read are each answered in turn.
    buffer += socket->readAll();
    for (;;) {
        const qsizetype headEnd = buffer.indexOf("\r\n\r\n");
        if (headEnd < 0) {
            return;
        }
        // Splitting on '\n' leaves a trailing '\r' on each line, which trimmed removes.
        const QList<QByteArray> lines = buffer.left(headEnd).split('\n');
        const QList<QByteArray> requestLine = lines.value(0).trimmed().split(' ');
        RecordedRequest request;
        request.method = requestLine.value(0);
        request.path = QString::fromUtf8(requestLine.value(1));
        qsizetype length = 0;
        for (qsizetype i = 1; i < lines.size(); ++i) {
            const qsizetype colon = lines[i].indexOf(':');
            // Lines without a colon, or beginning with one, are skipped rather than rejected.
            if (colon <= 0) {
                continue;
            }
            const QByteArray name = lines[i].left(colon).trimmed().toLower();
            const QByteArray value = lines[i].mid(colon + 1).trimmed();
            request.headers.append({name, value});
            if (name == "content-length") {
                // Only Content-Length sizes the body. Without it the request ends at the blank
                // line, even when Transfer-Encoding marks hasBody.
                length = value.toLongLong();
                request.hasBody = true;
            } else if (name == "transfer-encoding") {
                request.hasBody = true;
            }
        }
        // For example, a head ending at index 100 with Content-Length 5 needs 109 buffered bytes
        // before the request is taken.
        if (buffer.size() < headEnd + 4 + length) {
            return;
        }
        request.body = buffer.mid(headEnd + 4, length);
        buffer.remove(0, headEnd + 4 + length);
        _requests.append(request);
        Q_EMIT requestReceived(request);
        // The request is recorded before responding, so requests() lists it even when the reply
        // holds or closes.
        _respond(socket, request);
        if (socket->state() != QAbstractSocket::ConnectedState) {
            return; // closed by the script; its buffer is gone
        }
    }
}

ScriptedReply FakeCallServer::_replyFor(const QByteArray& method, const QString& path) {
    const QString k = key(method, path);
    auto queued = _queued.find(k);
    if (queued != _queued.end() && !queued->isEmpty()) {
        // takeFirst consumes the one-shot reply, so the next identical request falls through to
        // the next queued or the standing one.
        return queued->takeFirst();
    }
    if (const auto standing = _standing.constFind(k); standing != _standing.constEnd()) {
        return *standing;
    }
    return ScriptedReply::json(404, QJsonObject{{QStringLiteral("error"), QStringLiteral("Not found")}});
}

void FakeCallServer::_respond(QTcpSocket* socket, const RecordedRequest& request) {
    const ScriptedReply reply = _replyFor(request.method, request.path);
    if (reply.mode == ScriptedReply::Mode::hold) {
        // Nothing is sent and the connection stays open; further requests on it are still read and
        // answered.
        return;
    }
    if (reply.mode == ScriptedReply::Mode::close) {
        socket->abort();
        return;
    }
    // Keep-alive is captured now, so a delayed reply uses the setting in force when the request
    // arrived.
    const bool keepAlive = _keepAlive;
    // QPointer lets a delayed send notice that the socket was deleted meanwhile and do nothing.
    auto send = [socket = QPointer<QTcpSocket>(socket), reply, keepAlive] {
        if (!socket || socket->state() != QAbstractSocket::ConnectedState) {
            return;
        }
        QByteArray out =
            "HTTP/1.1 " + QByteArray::number(reply.status) + ' ' + reasonPhrase(reply.status) + "\r\n";
        bool lengthGiven = false;
        for (const auto& [name, value] : reply.headers) {
            out += name + ": " + value + "\r\n";
            // A scripted Content-Length suppresses the computed one, so the declared length may
            // differ from the real body.
            lengthGiven |= name.compare("content-length", Qt::CaseInsensitive) == 0;
        }
        if (!lengthGiven) {
            // For example, a body of "{}" adds "Content-Length: 2".
            out += "Content-Length: " + QByteArray::number(reply.body.size()) + "\r\n";
        }
        out += keepAlive ? "Connection: keep-alive\r\n" : "Connection: close\r\n";
        out += "\r\n" + reply.body;
        socket->write(out);
        if (!keepAlive) {
            // disconnectFromHost waits until the written reply is flushed before closing.
            socket->disconnectFromHost();
        }
    };
    if (reply.delay.count() > 0) {
        // The timer is tied to this server, so a pending reply is dropped if the server is
        // destroyed first.
        QTimer::singleShot(reply.delay, this, send);
    } else {
        send();
    }
}

} // namespace tolvane::test
