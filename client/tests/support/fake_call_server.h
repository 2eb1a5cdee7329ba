#pragma once

#include <QByteArray>
#include <QHash>
#include <QJsonArray>
#include <QJsonObject>
#include <QList>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QTcpServer>

#include <chrono>
#include <optional>

class QTcpSocket;

namespace tolvane::test {

// One HTTP request as the fake server received it. Header names are lower-cased.
struct RecordedRequest {
    QByteArray method;
    QString path;
    QList<std::pair<QByteArray, QByteArray>> headers;
    QByteArray body;
    bool hasBody = false; // a Content-Length or Transfer-Encoding header was sent

    [[nodiscard]] std::optional<QByteArray> header(const QByteArray& name) const;
};

// What the fake server does with a request.
struct ScriptedReply {
    enum class Mode {
        answer, // send status, headers and body
        hold,   // read the request and never answer, keeping the connection open
        close,  // close the connection as soon as the request has arrived
    };
    Mode mode = Mode::answer;
    int status = 200;
    QList<std::pair<QByteArray, QByteArray>> headers; // a Content-Length given here replaces the true one
    QByteArray body;
    std::chrono::milliseconds delay{0}; // before answering

    static ScriptedReply json(int status, const QJsonObject& body);
    static ScriptedReply json(int status, const QJsonArray& body);
    static ScriptedReply raw(int status, QByteArray body, QByteArray contentType = "application/json");
    static ScriptedReply holding();
    static ScriptedReply closing();
};

// A scripted HTTP/1.1 server on 127.0.0.1 and an ephemeral port, built on a raw QTcpServer so that
// replies can be anything a real server might send, including broken ones. Replies are scripted per
// method and path; one-shot replies queued for a path are used before its standing reply. Requests
// without a script get 404 {"error":"Not found"}.
class FakeCallServer : public QObject {
    Q_OBJECT
public:
    explicit FakeCallServer(QObject* parent = nullptr);
    ~FakeCallServer() override;

    [[nodiscard]] quint16 port() const;
    // "http://127.0.0.1:<port>", no trailing slash.
    [[nodiscard]] QString baseUrl() const;

    void setReply(const QByteArray& method, const QString& path, ScriptedReply reply);
    void queueReply(const QByteArray& method, const QString& path, ScriptedReply reply);
    // Keep connections open after answering (HTTP keep-alive), so a client that does not close
    // its connections leaves them open here.
    void setKeepAlive(bool keepAlive);
    // Bytes written to every new connection before anything is read (e.g. to answer a TLS hello
    // with plain HTTP).
    void setGreeting(QByteArray greeting);

    [[nodiscard]] QList<RecordedRequest> requests() const { return _requests; }
    [[nodiscard]] QList<RecordedRequest> requests(const QString& path) const;
    [[nodiscard]] int connectionCount() const { return _connectionCount; }
    [[nodiscard]] int openConnections() const;

    // Closes every connection, held ones included.
    void dropConnections();

Q_SIGNALS:
    void requestReceived(const tolvane::test::RecordedRequest& request);

private:
    struct Connection;
    void _onNewConnection();
    void _onReadyRead(QTcpSocket* socket);
    void _respond(QTcpSocket* socket, const RecordedRequest& request);
    ScriptedReply _replyFor(const QByteArray& method, const QString& path);

    QTcpServer _server;
    QHash<QString, ScriptedReply> _standing;
    QHash<QString, QList<ScriptedReply>> _queued;
    QList<RecordedRequest> _requests;
    QHash<QTcpSocket*, QByteArray> _buffers;
    QList<QPointer<QTcpSocket>> _sockets;
    int _connectionCount = 0;
    bool _keepAlive = false;
    QByteArray _greeting;
};

} // namespace tolvane::test

Q_DECLARE_METATYPE(tolvane::test::RecordedRequest)
Q_DECLARE_METATYPE(tolvane::test::ScriptedReply)
