#pragma once

#include <QJsonObject>
#include <QList>
#include <QObject>
#include <QPromise>
#include <QString>
#include <QTimer>
#include <QUrl>

#include <QCoro/QCoroTask>

#include <chrono>
#include <functional>
#include <optional>

class QWebSocket;

namespace tolvane {

struct SocketTimings {
    std::chrono::milliseconds openLimit{10000};
    std::chrono::milliseconds keepAlive{15000};
    // One delay per reconnection since the last successful opening; the last one repeats.
    QList<std::chrono::milliseconds> backoff{std::chrono::seconds{1},  std::chrono::seconds{2},
                                             std::chrono::seconds{4},  std::chrono::seconds{8},
                                             std::chrono::seconds{16}, std::chrono::seconds{30}};
};

// The one signalling connection of a session: opens it with the session token, hands every decoded
// message to onMessage, keeps it alive and reconnects with a growing delay until disconnect().
class SocketService : public QObject {
    Q_OBJECT
public:
    SocketService(QString serverUrl, QString token, std::function<void(QJsonObject)> onMessage,
                  std::function<void(bool)> onConnectionChanged, SocketTimings timings = {},
                  QObject* parent = nullptr);
    ~SocketService() override;

    // The signalling endpoint of a server base URL: "wss" for "https", "ws" for anything else,
    // path "/ws". An unreadable base URL gives an invalid URL.
    [[nodiscard]] static QUrl socketUrl(const QString& serverUrl);

    // Completes once this attempt has opened or failed; a failure schedules a reconnection.
    QCoro::Task<> connect();
    // Sends at once when open, otherwise drops the message.
    void send(const QJsonObject& message);
    // Closes for good (code 1000), abandoning a handshake in flight and any pending reconnection.
    QCoro::Task<> disconnect();

Q_SIGNALS:
    // A reconnection has been scheduled after the given delay.
    void reconnectScheduled(qint64 delayMs);

private:
    void _open();
    void _opened(QWebSocket* socket);
    void _ended(QWebSocket* socket);
    void _abandonOpening();
    void _settleOpening();
    void _disconnected();
    void _handleFrame(const QString& text);
    void _release(QWebSocket* socket);

    QString _serverUrl;
    QString _token;
    std::function<void(QJsonObject)> _onMessage;
    std::function<void(bool)> _onConnectionChanged;
    SocketTimings _timings;

    QWebSocket* _webSocket = nullptr;
    // The socket whose handshake is in flight, with its time limit and the completion connect() awaits.
    QWebSocket* _opening = nullptr;
    QTimer _openTimer;
    std::optional<QPromise<void>> _openingDone;
    QTimer _reconnectTimer;
    QTimer _pingTimer;
    bool _closedByRequest = false;
    int _attempts = 0;
};

} // namespace tolvane
