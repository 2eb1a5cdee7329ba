// Session: start-up, sign-in, refresh, sign-out, adding contacts and disposal.
#include "app/app_controller.h"

#include "app/detached_task.h"

#include "models/json.h"
#include "services/system_sound.h"
#include "services/webrtc_service.h"

#include <QCoreApplication>
#include <QCoroQml>
#include <QLoggingCategory>
#include <QPointer>
#include <QTimer>
#include <QUrl>

#include <mutex>
#include <stdexcept>
#include <vector>

// Messages of this category below warning level are off unless the category is enabled, so the
// qCDebug lines below stay silent by default.
Q_LOGGING_CATEGORY(lcController, "tolvane.controller", QtWarningMsg)

namespace tolvane {

namespace {

// The login reply is read through these two member names: the token as a string and the user as an
// object.
const auto tokenField = QLatin1StringView("token");
const auto userField = QLatin1StringView("user");

// QCoro's QML types are registered once per process, however many controllers are built;
// std::call_once also makes a second constructor running at the same time wait until that single
// registration is done.
void registerQmlSupport() {
    static std::once_flag once;
    std::call_once(once, [] { QCoro::Qml::registerTypes(); });
}

QString storeServiceName(const QString& configured) {
    return configured.isEmpty() ? QCoreApplication::applicationName() : configured;
}

// Adapts a task with a result to the Task<> that _startDetached takes: the result is thrown away,
// while a failure still leaves the co_await.
template <typename T> QCoro::Task<> withoutResult(QCoro::Task<T> task) {
    co_await std::move(task);
}

// Waits for a task that runs alongside others and records its failure, in the order the failures
// happen, instead of raising it.
template <typename T>
QCoro::Task<std::optional<T>> settle(QCoro::Task<T> task,
                                     std::shared_ptr<std::vector<std::exception_ptr>> failures) {
    try {
        co_return co_await std::move(task);
    } catch (...) {
        // A failure is recorded here and not rethrown, so a settled task never throws and its
        // caller can await every task in turn.
        failures->push_back(std::current_exception());
    }
    // Reached only after a failure, so a nullopt result always means the vector holds at least one
    // entry.
    co_return std::nullopt;
}

// The application build talks to a server on this machine only in local runs; there the network
// may have nothing but loopback, so ICE has to offer it.
AppController::Options applicationOptions() {
    AppController::Options options;
    // Only the host counts; port and path of the built-in URL play no part.
    const QString host = QUrl(ConfigService::builtInServerUrl()).host();
    // Any other host, such as a LAN address, sets the flag to false.
    options.media.addLoopbackAddress =
        host == u"127.0.0.1" || host == u"localhost" || host == u"::1" || host == u"[::1]";
    return options;
}

// The QPointer is null once the socket has been destroyed, as it is with the controller, its
// parent; the close then does nothing.
QCoro::Task<> closeSocket(QPointer<SocketService> socket) {
    if (socket) {
        co_await socket->disconnect();
    }
}

// Keeps the service alive until its session has been released.
QCoro::Task<> releaseMedia(std::shared_ptr<WebRtcService> webrtc) {
    co_await webrtc->dispose();
}

// Each item is wrapped with QVariant::fromValue, so QML receives the gadget types and not plain
// maps.
template <typename T> QVariantList toVariantList(const QList<T>& items) {
    QVariantList result;
    result.reserve(items.size());
    for (const T& item : items) {
        result.append(QVariant::fromValue(item));
    }
    return result;
}

template <typename T> QVariant toVariant(const std::optional<T>& value) {
    // An empty optional becomes an invalid QVariant, which QML reads as undefined.
    return value ? QVariant::fromValue(*value) : QVariant();
}

} // namespace

// Delegates with applicationOptions(), so the loopback choice follows the built-in server URL.
AppController::AppController(QObject* parent)
    : AppController(applicationOptions(), parent) {}

// Members are initialized in declaration order and _options is declared first, so the initializers
// after it read the moved-in options; _serverUrl starts at the same address as _config and is
// replaced once initialize loads a stored one.
AppController::AppController(Options options, QObject* parent)
    : QObject(parent)
    , _options(std::move(options))
    , _config(std::make_shared<ConfigService>(_options.serverUrl.isEmpty() ? ConfigService::builtInServerUrl()
                                                                           : _options.serverUrl))
    , _storage(std::make_shared<const SecureStore>(storeServiceName(_options.secureStoreService)))
    , _webrtc(std::make_shared<WebRtcService>(_options.media))
    , _sound(std::make_shared<SystemSound>())
    , _serverUrl(_options.serverUrl.isEmpty() ? ConfigService::builtInServerUrl() : _options.serverUrl) {
    registerQmlSupport();
}

AppController::~AppController() = default;

QCoro::Task<> AppController::initialize() {
    const QPointer<AppController> self(this);
    // Copies of the shared services keep them alive across the waits below, even if the controller
    // is destroyed meanwhile.
    const auto config = _config;
    const auto storage = _storage;

    try {
        QString address = co_await config->loadServerAddress();
        if (!self) {
            co_return;
        }
        _serverUrl = std::move(address);
    } catch (const std::exception& e) {
        // The built-in address stays in use.
        qCDebug(lcController) << "server address not loaded:" << e.what();
    }
    // The API service exists only from here on, so _requireApi throws for any operation that runs
    // before initialize reaches this line.
    _api = std::make_shared<ApiService>(_serverUrl, _options.api);
    const auto api = _api;

    try {
        // An empty result means no stored session; only SecureStoreError is caught, so any other
        // failure leaves initialize.
        auto stored = co_await storage->read(authTokenKey);
        if (!self) {
            co_return;
        }
        _token = std::move(stored);
    } catch (const SecureStoreError& e) {
        qCDebug(lcController) << "stored session not readable:" << e.what();
    }

    // The stored token is removed after the try block because a co_await cannot appear inside a
    // catch handler.
    bool rejected = false;
    if (_token) {
        try {
            User user = co_await api->me(*_token);
            if (!self) {
                co_return;
            }
            _user = std::move(user);
            co_await _afterAuthenticated();
            if (!self) {
                co_return;
            }
        } catch (const ApiException& e) {
            if (!self) {
                co_return;
            }
            _user.reset();
            // Only a 401 treats the token as refused and deletes it; any other status, such as
            // 500, keeps the token for the next start and shows the server's message.
            if (e.statusCode() == 401) {
                rejected = true;
            } else {
                _message = e.message();
            }
        } catch (...) {
            // Malformed data or a transport fault: the login screen, with the token kept for
            // the next start.
            if (!self) {
                co_return;
            }
            _user.reset();
        }
    }

    // A failed removal is only logged; the in-memory token is cleared either way, so signedIn
    // stays false.
    if (rejected) {
        try {
            co_await storage->remove(authTokenKey);
        } catch (const SecureStoreError& e) {
            qCDebug(lcController) << "rejected token not removed:" << e.what();
        }
        if (!self) {
            co_return;
        }
        _token.reset();
    }

    // Set also when the restore failed, so the screens leave start-up and show the login form.
    _initialized = true;
    _notify();
    // The update check runs without being awaited; its result is thrown away and any failure ends
    // in _startDetached.
    _startDetached([this] { return withoutResult(checkForUpdates()); });
}

QCoro::Task<bool> AppController::login(QString username, QString password) {
    const QPointer<AppController> self(this);
    const auto api = _requireApi();
    const auto storage = _storage;

    // Progress is shown and any old message is cleared before the first wait.
    _signingIn = true;
    _message.reset();
    _notify();

    try {
        // Only the username is trimmed; the password is sent exactly as typed.
        const QJsonObject reply = co_await api->login(username.trimmed(), password);
        if (!self) {
            co_return false;
        }
        QString token = json::requireString(reply, tokenField);
        User user = User::fromJson(json::requireObject(reply, userField));
        // The session is set in memory before the store write and before the refresh and socket
        // connect in _afterAuthenticated.
        _token = token;
        _user = std::move(user);

        // A store failure is not an ApiException, so it reaches the catch-all below and leaves
        // login instead of giving false.
        co_await storage->write(authTokenKey, token);
        if (!self) {
            co_return false;
        }
        co_await _afterAuthenticated();
        if (!self) {
            co_return false;
        }
    } catch (const ApiException& e) {
        if (!self) {
            co_return false;
        }
        _message = e.message();
        _signingIn = false;
        _notify();
        co_return false;
    } catch (...) {
        // Resets the progress flag only while the controller exists, then lets the failure through
        // to the caller.
        if (self) {
            _signingIn = false;
            _notify();
        }
        throw;
    }

    _signingIn = false;
    _notify();
    co_return true;
}

QCoro::Task<> AppController::_afterAuthenticated() {
    const QPointer<AppController> self(this);
    // The lists are loaded before the signalling connection is opened.
    co_await refreshAll();
    if (!self) {
        co_return;
    }
    _createSocket();
    const QPointer<SocketService> socket = _socket;
    co_await socket->connect();
}

QCoro::Task<> AppController::refreshAll() {
    if (!_token) {
        co_return;
    }
    const QPointer<AppController> self(this);
    const auto api = _requireApi();
    // The token is copied so that a session ended or replaced during the wait can be told apart
    // below.
    const QString token = *_token;
    // The presence message count at the moment of the request; _keepNewerPresence compares live
    // updates against it.
    const quint64 presenceBefore = _presenceCount;

    // Both requests go out at once; each task starts running when it is created.
    auto failures = std::make_shared<std::vector<std::exception_ptr>>();
    auto contactsTask = settle(api->contacts(token), failures);
    auto historyTask = settle(api->history(token), failures);
    // Both tasks are already running, so awaiting them one after the other still waits for the
    // slower one only once; neither await throws, because settle records failures.
    std::optional<QList<Contact>> contacts = co_await std::move(contactsTask);
    std::optional<QList<CallHistoryItem>> history = co_await std::move(historyTask);

    // A refresh for a session that has ended or been replaced meanwhile stores nothing.
    if (!self || _token != token) {
        co_return;
    }
    // Only the first failure is reported, and the old lists stay; a failure that is not an
    // ApiException is rethrown out of refreshAll by this rethrow.
    if (!failures->empty()) {
        try {
            std::rethrow_exception(failures->front());
        } catch (const ApiException& e) {
            _message = e.message();
        }
        _notify();
        co_return;
    }
    // With no failures, both optionals hold values.
    _contacts = _keepNewerPresence(std::move(*contacts), presenceBefore);
    _history = std::move(*history);
    _notify();
}

QList<Contact> AppController::_keepNewerPresence(QList<Contact> refreshed, quint64 requestedAt) const {
    for (Contact& contact : refreshed) {
        // Example: request at count 5; a presence message for contact 7 at count 6 sets its entry
        // to 6, which is greater than 5, so the live presence wins. A contact without an entry
        // reads 0 and takes the refreshed value, while a snapshot newer than the request keeps the
        // live values of every contact.
        if (_presenceSnapshotAt <= requestedAt && _presenceChangedAt.value(contact.id) <= requestedAt) {
            continue;
        }
        // A contact that is not yet in the live list keeps its refreshed presence.
        for (const Contact& live : _contacts) {
            if (live.id == contact.id) {
                contact = contact.copyWith(live.presence, live.lastSeen);
                break;
            }
        }
    }
    return refreshed;
}

QCoro::Task<> AppController::logout() {
    const QPointer<AppController> self(this);
    const auto storage = _storage;
    const auto api = _api;
    // Token and services are copied first, because the local state is cleared later and the
    // controller may go away during the waits.
    const std::optional<QString> token = _token;
    std::exception_ptr failure;

    // The call goes without a word to the server: the session is ending anyway.
    co_await _finishLocalCall();
    if (!self) {
        co_return;
    }
    // The signalling connection is closed before the server hears of the sign-out.
    if (const QPointer<SocketService> socket = _socket) {
        co_await socket->disconnect();
        if (!self) {
            co_return;
        }
    }

    // Without an API service, which is the case before initialize has run, only the local sign-out
    // happens.
    if (token && api) {
        try {
            co_await api->logout(*token);
        } catch (const ApiException&) {
            // The local sign-out goes ahead whatever the server says.
        } catch (...) {
            failure = std::current_exception();
        }
    }

    // The stored token is removed even when the server call failed; the first failure is kept and
    // the later one is dropped.
    try {
        co_await storage->remove(authTokenKey);
    } catch (...) {
        if (!failure) {
            failure = std::current_exception();
        }
    }
    if (!self) {
        co_return;
    }

    // Local state is cleared before any failure is rethrown, so a failed sign-out still ends
    // signed out; _message is left as it was.
    _token.reset();
    _user.reset();
    _contacts = {};
    _history = {};
    _socketConnected = false;
    _notify();

    if (failure) {
        std::rethrow_exception(failure);
    }
}

QCoro::Task<std::optional<QString>> AppController::addContactByPhone(QString phone) {
    if (!_token) {
        // Without a session, the reason comes back at once and no request is made.
        co_return authenticationRequiredText;
    }
    const QPointer<AppController> self(this);
    const auto api = _requireApi();
    try {
        // Only ApiException becomes a reason; any other failure leaves the coroutine.
        co_await api->addContact(*_token, phone);
    } catch (const ApiException& e) {
        co_return e.message();
    }
    if (!self) {
        co_return std::nullopt;
    }
    // Refresh failures go to message, not to the result, which is nullopt once the contact has
    // been added.
    co_await refreshAll();
    co_return std::nullopt;
}

void AppController::dispose() {
    if (_cleanupTimer) {
        _cleanupTimer->stop();
    }
    if (const QPointer<SocketService> socket = _socket) {
        // Closing starts before _disposed is set, because _startDetached refuses to start anything
        // afterwards.
        _startDetached([socket] { return closeSocket(socket); });
    }
    _startDetached([webrtc = _webrtc] { return releaseMedia(webrtc); });
    // From here on _notify emits nothing and _startDetached starts nothing.
    _disposed = true;
}

QCoro::QmlTask AppController::initializeQml() {
    return initialize();
}

QCoro::QmlTask AppController::loginQml(const QString& username, const QString& password) {
    return login(username, password);
}

QCoro::QmlTask AppController::refreshAllQml() {
    return refreshAll();
}

QCoro::QmlTask AppController::logoutQml() {
    return logout();
}

QCoro::QmlTask AppController::addContactByPhoneQml(const QString& phone) {
    return addContactByPhone(phone).then([](std::optional<QString> reason) -> QVariant {
        // nullptr gives a QVariant that QML reads as null, not undefined, as
        // addContactByPhoneQml's callers expect on success.
        return reason ? QVariant(*reason) : QVariant::fromValue(nullptr);
    });
}

std::shared_ptr<ApiService> AppController::_requireApi() const {
    if (!_api) {
        // Guards every operation that needs the server against a call made before initialize has
        // built the service.
        throw std::logic_error("AppController::initialize() has not run");
    }
    return _api;
}

void AppController::_notify() {
    if (!_disposed) {
        Q_EMIT changed();
    }
}

void AppController::_startDetached(const std::function<QCoro::Task<>()>& operation) {
    // The operation is not even invoked after dispose, so none of its side effects happen.
    if (_disposed) {
        return;
    }
    // Dropping the task leaves the operation running to its end.
    [[maybe_unused]] auto running = dropFailure(operation());
}

QVariant AppController::_userForQml() const {
    return toVariant(_user);
}

QVariantList AppController::_contactsForQml() const {
    return toVariantList(_contacts);
}

QVariantList AppController::_historyForQml() const {
    return toVariantList(_history);
}

QVariant AppController::_callForQml() const {
    return toVariant(_call);
}

QVariant AppController::_updateForQml() const {
    return toVariant(_update);
}

QString AppController::_messageForQml() const {
    return _message.value_or(QString());
}

} // namespace tolvane
