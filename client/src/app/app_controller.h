#pragma once

#include "models/app_models.h"
#include "services/api_service.h"
#include "services/config_service.h"
#include "services/secure_store.h"

#include "rtc/media_config.h"
#include "rtc/rtc_types.h"
#include "services/socket_service.h"

#include <QCoroQmlTask>
#include <QCoroTask>
#include <QHash>
#include <QJsonObject>
#include <QList>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QVariant>
#include <QtQml/qqmlregistration.h>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>

class QTimer;
class QUrl;

namespace tolvane {

class SystemSound;
class WebRtcService;

// Key of the session token in the secure credential store.
inline const QString authTokenKey = QStringLiteral("tolvane_auth_token");
inline const QString authenticationRequiredText = QStringLiteral("Authentication required");

// The one observable state object of the client: owns the session, the current call and every
// service, and holds all the state the screens show. Every operation that changes what a screen
// shows ends with one `changed()`; QML re-reads the properties on it.
//
// Operations are coroutines. Each one checks after every wait that the controller still exists,
// so a controller may be destroyed while operations are in flight. Services are shared with the
// running operations for the same reason.
class AppController : public QObject {
    Q_OBJECT
    QML_ELEMENT

    Q_PROPERTY(bool initialized READ initialized NOTIFY changed)
    Q_PROPERTY(bool signingIn READ signingIn NOTIFY changed)
    Q_PROPERTY(bool socketConnected READ socketConnected NOTIFY changed)
    Q_PROPERTY(QString serverUrl READ serverUrl NOTIFY changed)
    // A token and a user are both present. The token itself is not readable from QML.
    Q_PROPERTY(bool signedIn READ signedIn NOTIFY changed)
    // User gadget, or undefined.
    Q_PROPERTY(QVariant user READ _userForQml NOTIFY changed)
    // Lists of Contact / CallHistoryItem gadgets.
    Q_PROPERTY(QVariantList contacts READ _contactsForQml NOTIFY changed)
    Q_PROPERTY(QVariantList history READ _historyForQml NOTIFY changed)
    // CallInfo / AppUpdate gadget, or undefined.
    Q_PROPERTY(QVariant call READ _callForQml NOTIFY changed)
    Q_PROPERTY(QVariant update READ _updateForQml NOTIFY changed)
    Q_PROPERTY(bool checkingForUpdates READ checkingForUpdates NOTIFY changed)
    // Empty when there is no message.
    Q_PROPERTY(QString message READ _messageForQml NOTIFY changed)

    // The microphone of the call is muted.
    Q_PROPERTY(bool muted READ muted NOTIFY changed)

public:
    struct Options {
        // Asks the system to open an update's download address; empty means the desktop's default
        // handler. Tests give one that starts no browser.
        std::function<bool(const QUrl&)> openUrl;
        // Replaces the built-in server URL when set (tests, local runs).
        QString serverUrl;
        // Service name of the secure store entry; empty means the application name, so that
        // separately named instances keep separate sessions.
        QString secureStoreService;
        ApiTimings api;
        std::chrono::milliseconds cleanupDelay{2000};

        SocketTimings socket;
        // Capture and playback of calls; the defaults are the system microphone and output.
        rtc::MediaConfig media;
    };

    explicit AppController(QObject* parent = nullptr);
    explicit AppController(Options options, QObject* parent = nullptr);
    ~AppController() override;

    [[nodiscard]] bool initialized() const { return _initialized; }
    [[nodiscard]] bool signingIn() const { return _signingIn; }
    [[nodiscard]] bool socketConnected() const { return _socketConnected; }
    [[nodiscard]] const QString& serverUrl() const { return _serverUrl; }
    [[nodiscard]] const std::optional<QString>& token() const { return _token; }
    [[nodiscard]] bool signedIn() const { return _token.has_value() && _user.has_value(); }
    [[nodiscard]] const std::optional<User>& user() const { return _user; }
    [[nodiscard]] const QList<Contact>& contacts() const { return _contacts; }
    [[nodiscard]] const QList<CallHistoryItem>& history() const { return _history; }
    [[nodiscard]] const std::optional<CallInfo>& call() const { return _call; }
    [[nodiscard]] const std::optional<AppUpdate>& update() const { return _update; }
    [[nodiscard]] bool checkingForUpdates() const { return _checkingForUpdates; }
    [[nodiscard]] const std::optional<QString>& message() const { return _message; }

    // Restores a stored session; runs once, before any other operation.
    QCoro::Task<> initialize();
    // True when signed in; a refusal or an unreachable server gives false and sets `message`.
    QCoro::Task<bool> login(QString username, QString password);
    QCoro::Task<> refreshAll();
    QCoro::Task<> logout();
    // nullopt on success, else the reason.
    QCoro::Task<std::optional<QString>> addContactByPhone(QString phone);
    // Stops the timers and connections without waiting; from now on nobody is notified.
    Q_INVOKABLE void dispose();

    // Update check and download.
    // The newer release the server offers, or nullopt when there is none or the server could not
    // be asked; a malformed descriptor raises MalformedDataError. One check runs at a time.
    QCoro::Task<std::optional<AppUpdate>> checkForUpdates();
    // True when the system accepted to open the update's address.
    QCoro::Task<bool> downloadUpdate(AppUpdate update);
    // Resolves to the AppUpdate or null.
    Q_INVOKABLE QCoro::QmlTask checkForUpdatesQml();
    // Resolves to a bool; false also for an update that cannot be read.
    Q_INVOKABLE QCoro::QmlTask downloadUpdateQml(const QVariant& update);

    // The same operations for QML, awaitable there with `.then(result => ...)`.
    Q_INVOKABLE QCoro::QmlTask initializeQml();
    Q_INVOKABLE QCoro::QmlTask loginQml(const QString& username, const QString& password);
    Q_INVOKABLE QCoro::QmlTask refreshAllQml();
    Q_INVOKABLE QCoro::QmlTask logoutQml();
    // Resolves to null on success, else to the reason.
    Q_INVOKABLE QCoro::QmlTask addContactByPhoneQml(const QString& phone);

    // Calls. Each checks its own preconditions and otherwise does nothing.
    QCoro::Task<> startCall(Contact contact);
    QCoro::Task<> answerCall();
    QCoro::Task<> declineCall();
    QCoro::Task<> endCall();
    Q_INVOKABLE QCoro::QmlTask startCallQml(const tolvane::Contact& contact);
    Q_INVOKABLE QCoro::QmlTask answerCallQml();
    Q_INVOKABLE QCoro::QmlTask declineCallQml();
    Q_INVOKABLE QCoro::QmlTask endCallQml();

    // Media controls of the call screen.
    [[nodiscard]] bool muted() const;
    QCoro::Task<> toggleMute();
    QCoro::Task<QList<rtc::MediaDeviceInfo>> audioOutputs();
    QCoro::Task<> selectAudioOutput(QString deviceId);
    Q_INVOKABLE QCoro::QmlTask toggleMuteQml();
    // Resolves to a list of {deviceId, label, kind}; an empty list when the devices cannot be read.
    Q_INVOKABLE QCoro::QmlTask audioOutputsQml();
    Q_INVOKABLE QCoro::QmlTask selectAudioOutputQml(const QString& deviceId);

    // The media service of the run, for diagnostics and tests.
    [[nodiscard]] WebRtcService& webrtc() const { return *_webrtc; }

Q_SIGNALS:
    void changed();

private:
    QCoro::Task<> _afterAuthenticated();
    [[nodiscard]] std::shared_ptr<ApiService> _requireApi() const;
    void _notify();
    // Starts an operation without waiting for it, unless the controller has been disposed. Its
    // failure has nobody to go to and ends here.
    void _startDetached(const std::function<QCoro::Task<>()>& operation);

    // Signalling connection and dispatch.
    void _createSocket();
    void _onConnectionChanged(bool connected);
    QCoro::Task<> _handleMessage(QJsonObject message);
    // Hands a message to the socket of the session, if there is one.
    void _send(const QJsonObject& message);

    // Call control.
    QCoro::Task<> _prepareAudio();
    // Prepares audio for the call numbered serial; false when that call (or the controller) went away
    // meanwhile, with anything opened for it released. A failed preparation leaves its failure set.
    QCoro::Task<bool> _prepareAudioFor(quint64 serial, std::exception_ptr& failure);
    [[nodiscard]] static QString _friendlyMediaError(const std::exception_ptr& error);
    QCoro::Task<> _callFailure(QString text);
    QCoro::Task<> _remoteEnded(CallPhase phase, std::optional<QString> text);
    void _scheduleCallCleanup();
    QCoro::Task<> _finishLocalCall();
    QCoro::Task<> _startRinging();
    // The call that a preparation started for is still the current call and has not ended.
    [[nodiscard]] bool _callStillLive(quint64 serial) const;
    // Dispatcher actions for call messages.
    QCoro::Task<> _callIdAssigned(QString callId);
    QCoro::Task<> _incomingCall(QJsonObject message);
    QCoro::Task<> _callAccepted();
    QCoro::Task<> _mediaNegotiation(QJsonObject message);
    void _callConnected();
    QCoro::Task<> _serverError(QString text);

    [[nodiscard]] QVariant _userForQml() const;
    [[nodiscard]] QVariantList _contactsForQml() const;
    [[nodiscard]] QVariantList _historyForQml() const;
    [[nodiscard]] QVariant _callForQml() const;
    [[nodiscard]] QVariant _updateForQml() const;
    [[nodiscard]] QString _messageForQml() const;

    Options _options;
    std::shared_ptr<ConfigService> _config;
    std::shared_ptr<const SecureStore> _storage;
    std::shared_ptr<WebRtcService> _webrtc;
    std::shared_ptr<ApiService> _api;
    // The signalling connection of the session; a child of the controller.
    QPointer<SocketService> _socket;
    std::unique_ptr<QTimer> _cleanupTimer;
    std::shared_ptr<SystemSound> _sound;
    // Counts the calls of the run, so that work finishing late can tell whether its call is still current.
    quint64 _callSerial = 0;
    bool _cancelRequested = false;
    bool _disposed = false;

    bool _initialized = false;
    bool _signingIn = false;
    bool _socketConnected = false;
    QString _serverUrl;
    std::optional<QString> _token;
    std::optional<User> _user;
    QList<Contact> _contacts;
    // Live presence is newer than a refresh that was requested before it arrived: a refresh
    // answered after a presence message keeps that contact's presence (numbers count messages).
    [[nodiscard]] QList<Contact> _keepNewerPresence(QList<Contact> refreshed, quint64 requestedAt) const;
    quint64 _presenceCount = 0;
    quint64 _presenceSnapshotAt = 0;
    QHash<qint64, quint64> _presenceChangedAt;
    QList<CallHistoryItem> _history;
    std::optional<CallInfo> _call;
    std::optional<AppUpdate> _update;
    bool _checkingForUpdates = false;
    std::optional<QString> _message;
};

} // namespace tolvane
