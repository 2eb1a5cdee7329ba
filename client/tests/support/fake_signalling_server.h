#pragma once

#include <QByteArray>
#include <QJsonObject>
#include <QList>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QTcpServer>
#include <QWebSocketServer>

#include <optional>
#include <utility>

class QTcpSocket;
class QWebSocket;

namespace tolvane::test {

// Scripted signalling server on 127.0.0.1 for socket and controller tests. Every TCP connection is one
// handshake attempt; the mode decides whether it is upgraded, refused with 401 or left unanswered.
class FakeSignallingServer : public QObject {
    Q_OBJECT
public:
    enum class Mode { accept, refuse, hold };

    struct Handshake {
        QByteArray path;
        QList<std::pair<QByteArray, QByteArray>> headers;
        // Header names compare without case, as in HTTP; empty when absent.
        [[nodiscard]] QByteArray header(const QByteArray& name) const;
    };

    explicit FakeSignallingServer(QObject* parent = nullptr);
    ~FakeSignallingServer() override;

    // An ephemeral port by default; pass the old port to come back after stop().
    bool listen(quint16 port = 0);
    // Stops listening and drops every connection without a close frame.
    void stop();
    [[nodiscard]] quint16 port() const { return _port; }
    // The HTTP base URL a client is configured with ("http://127.0.0.1:<port>").
    [[nodiscard]] QString baseUrl() const;
    void setMode(Mode mode) { _mode = mode; }

    [[nodiscard]] int attempts() const { return _attempts; }
    [[nodiscard]] const QList<Handshake>& handshakes() const { return _handshakes; }
    [[nodiscard]] int openClients() const;
    [[nodiscard]] int heldConnections() const;
    // Connections of any kind ended by the client side or by stop()/dropClients().
    [[nodiscard]] int endedConnections() const { return _ended; }

    // To the most recently opened client.
    void sendJson(const QJsonObject& message);
    void sendText(const QString& text);
    void sendBinary(const QByteArray& data);
    void sendPing(); // the application-level {"type":"ping"}
    // Aborts every open and held connection without a close frame, as a network loss would.
    void dropClients();

    // Text frames from clients decoded as JSON objects, in arrival order.
    [[nodiscard]] const QList<QJsonObject>& received() const { return _received; }
    [[nodiscard]] int count(const QString& type) const;
    void clearReceived() { _received.clear(); }
    // Waits until a message of the type has arrived; the first such message, or nullopt.
    std::optional<QJsonObject> waitForMessage(const QString& type, int timeoutMs = 10000);
    // Close codes sent by clients in a close frame, in order; a connection lost without one adds nothing.
    [[nodiscard]] const QList<int>& closeCodes() const { return _closeCodes; }

Q_SIGNALS:
    void messageReceived(const QJsonObject& message);

private:
    void _onNewConnection();
    void _readHead(QTcpSocket* socket);
    void _onUpgraded();

    QTcpServer _tcp;
    QWebSocketServer _ws;
    Mode _mode = Mode::accept;
    quint16 _port = 0;
    int _attempts = 0;
    int _ended = 0;
    QList<Handshake> _handshakes;
    QList<QPointer<QWebSocket>> _clients;
    QList<QPointer<QTcpSocket>> _held;
    QList<QJsonObject> _received;
    QList<int> _closeCodes;
};

} // namespace tolvane::test
