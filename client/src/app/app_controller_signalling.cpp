// Signalling: the connection of a session and the dispatch of what arrives on it.
#include "app/app_controller.h"

#include "app/signalling_protocol.h"
#include "models/json.h"

#include <QLoggingCategory>

#include <memory>

Q_DECLARE_LOGGING_CATEGORY(lcController)

namespace tolvane {

namespace {

namespace wire = signalling;

// The text shown for a refused request.
QString errorText(const QJsonObject& message) {
    const std::optional<QString> code = json::optionalString(message, wire::codeKey);
    if (code == wire::userOfflineCode) {
        return callText::userOffline;
    }
    if (code == wire::callInProgressCode) {
        return callText::callInProgress;
    }
    const QJsonValue text = message.value(wire::messageKey);
    return text.isString() ? text.toString() : callText::requestFailed;
}

// The phase and text that a message ending the call by the server's word gives; none for other types.
std::optional<std::pair<CallPhase, std::optional<QString>>> remoteEnd(const QString& type,
                                                                      const QJsonObject& message) {
    if (type == wire::callDeclined) {
        return {{CallPhase::rejected, callText::rejected}};
    }
    if (type == wire::callCancelled) {
        return {{CallPhase::cancelled, callText::cancelled}};
    }
    if (type == wire::callTimeout) {
        return {{CallPhase::ended, callText::noAnswer}};
    }
    if (type == wire::callFailed) {
        if (json::optionalString(message, wire::reasonKey) == wire::busyReason) {
            return {{CallPhase::busy, callText::userBusy}};
        }
        return {{CallPhase::failed, callText::failed}};
    }
    if (type == wire::callEnded) {
        return {{CallPhase::ended, std::nullopt}};
    }
    return std::nullopt;
}

} // namespace

void AppController::_createSocket() {
    // The previous session's socket was closed by sign-out; nothing of it is needed any more.
    if (_socket) {
        _socket->deleteLater();
    }
    // The socket is our child, so it never reports to a destroyed controller. Reports of a socket
    // that is no longer the session's are not this session's business.
    auto origin = std::make_shared<QPointer<SocketService>>();
    auto onMessage = [this, origin](QJsonObject message) {
        if (_socket == *origin) {
            _startDetached([this, message] { return _handleMessage(message); });
        }
    };
    auto onConnectionChanged = [this, origin](bool connected) {
        if (_socket == *origin) {
            _onConnectionChanged(connected);
        }
    };
    _socket = new SocketService(_serverUrl, _token.value_or(QString()), std::move(onMessage),
                                std::move(onConnectionChanged), _options.socket, this);
    *origin = _socket;
}

void AppController::_onConnectionChanged(bool connected) {
    const bool previous = _socketConnected;
    _socketConnected = connected;
    if (connected && !previous) {
        _startDetached([this] { return refreshAll(); });
    }
    if (!connected && previous && _call) {
        _startDetached([this] { return _callFailure(callText::connectionLost); });
    }
    _notify();
}

void AppController::_send(const QJsonObject& message) {
    if (_socket) {
        _socket->send(message);
    }
}

QCoro::Task<> AppController::_handleMessage(QJsonObject message) {
    const QPointer<AppController> self(this);
    try {
        const QString type = json::requireString(message, wire::typeKey);
        if (type == wire::sessionReady) {
            _user = User::fromJson(json::requireObject(message, wire::userKey));
            _contacts = contactsFromJson(json::requireArray(message, wire::contactsKey));
            _presenceSnapshotAt = ++_presenceCount;
        } else if (type == wire::presenceChanged) {
            const qint64 userId = json::requireInteger(message, wire::userIdKey);
            const Presence presence = presenceFromText(json::optionalString(message, wire::presenceKey));
            const std::optional<QString> lastSeen = json::optionalString(message, wire::lastSeenKey);
            QList<Contact> contacts;
            contacts.reserve(_contacts.size());
            for (const Contact& contact : std::as_const(_contacts)) {
                contacts.append(contact.id == userId ? contact.copyWith(presence, lastSeen) : contact);
            }
            _contacts = std::move(contacts);
            _presenceChangedAt.insert(userId, ++_presenceCount);
        } else if (type == wire::callOutgoing) {
            if (_call && _call->outgoing) {
                const QString callId = json::requireString(message, wire::callIdKey);
                co_await _callIdAssigned(callId);
            }
        } else if (type == wire::callIncoming) {
            if (!_call) {
                co_await _incomingCall(message);
            }
        } else if (type == wire::callAccepted || type == wire::signalType || type == wire::callConnected) {
            const QString callId = json::requireString(message, wire::callIdKey);
            if (_call && _call->callId == callId) {
                if (type == wire::callAccepted) {
                    co_await _callAccepted();
                } else if (type == wire::signalType) {
                    co_await _mediaNegotiation(message);
                } else {
                    _callConnected();
                }
            }
        } else if (const auto end = remoteEnd(type, message)) {
            const CallPhase phase = end->first;
            const std::optional<QString> text = end->second;
            co_await _remoteEnded(phase, text);
        } else if (type == wire::error) {
            const QString text = errorText(message);
            co_await _serverError(text);
        }
    } catch (const MalformedDataError& e) {
        // The rest of this message is skipped and nobody is told; later messages are handled as usual.
        qCDebug(lcController) << "malformed signalling message:" << e.what();
        co_return;
    } catch (const std::exception& e) {
        // A negotiation step failed: the call keeps its phase until something else ends it.
        qCDebug(lcController) << "signalling message not handled:" << e.what();
    }
    if (self) {
        _notify();
    }
}

} // namespace tolvane
