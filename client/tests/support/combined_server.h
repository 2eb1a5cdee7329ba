#pragma once

#include <QObject>
#include <QString>
#include <QTcpServer>

class QTcpSocket;

namespace tolvane::test {

// One loopback address in front of two scripted servers, as a client sees a real server: a connection
// whose request is for "/ws" is relayed to the signalling server, every other one to the HTTP server.
// Bytes pass unchanged both ways; when either side closes, so does the other.
class CombinedServer : public QObject {
    Q_OBJECT
public:
    CombinedServer(quint16 httpPort, quint16 signallingPort, QObject* parent = nullptr);

    // "http://127.0.0.1:<port>".
    [[nodiscard]] QString baseUrl() const;

private:
    void _route(QTcpSocket* client);

    QTcpServer _server;
    quint16 _httpPort;
    quint16 _signallingPort;
};

} // namespace tolvane::test
