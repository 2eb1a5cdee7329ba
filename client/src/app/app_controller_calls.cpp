// Call control: the one current call from its start or arrival to its removal.
#include "app/app_controller.h"

#include "app/detached_task.h"
#include "app/signalling_protocol.h"
#include "models/json.h"
#include "rtc/rtc_error.h"
#include "services/system_sound.h"
#include "services/webrtc_service.h"

#include <QTimer>

#include <algorithm>
#include <functional>

namespace tolvane {

namespace {

namespace wire = signalling;

// A call message carries only its type and the call id.
QJsonObject callMessage(QLatin1StringView type, const QString& callId) {
    return {{wire::typeKey, type}, {wire::callIdKey, callId}};
}

// A signal message wraps one payload, a description or a candidate, under the given member.
QJsonObject signalMessage(const QString& callId, QLatin1StringView member, const QJsonObject& value) {
    return {{wire::typeKey, wire::signalType}, {wire::callIdKey, callId}, {member, value}};
}

// ending is not among these phases, so a call the user is still ending counts as live for
// _callStillLive.
bool isEndPhase(CallPhase phase) {
    switch (phase) {
    case CallPhase::ended:
    case CallPhase::rejected:
    case CallPhase::cancelled:
    case CallPhase::failed:
    case CallPhase::busy:
        return true;
    default:
        return false;
    }
}

// An ApiException gives its own message; a failure that is no std::exception gives empty text,
// which _friendlyMediaError maps to microphoneFailed.
QString textOf(const std::exception_ptr& error) {
    try {
        std::rethrow_exception(error);
    } catch (const ApiException& e) {
        return e.message();
    } catch (const std::exception& e) {
        return QString::fromUtf8(e.what());
    } catch (...) {
        return {};
    }
}

} // namespace

QCoro::Task<> AppController::startCall(Contact contact) {
    // Only one call at a time, and an outgoing call needs the signalling connection to be up.
    if (_call || !_socketConnected) {
        co_return;
    }
    _message.reset();
    _cancelRequested = false;
    // The placeholder id stands until the server names the call in _callIdAssigned; true marks the
    // call as outgoing.
    _call = CallInfo{pendingCallId, contact, CallPhase::calling, true, std::nullopt};
    // Each outgoing call gets a new serial here, after _call is set, so work for the previous call
    // now sees itself as stale.
    const quint64 serial = ++_callSerial;
    _notify();

    std::exception_ptr failure;
    // False means the call or the controller went away; the server was never told of the call, so
    // nothing is sent.
    if (!co_await _prepareAudioFor(serial, failure)) {
        co_return;
    }
    // No call-start has been sent yet, so only the local call fails.
    if (failure) {
        const QString text = _friendlyMediaError(failure);
        co_await _callFailure(text);
        co_return;
    }
    // Also when the user has ended the call meanwhile: its id, when it comes, cancels it.
    _send({{wire::typeKey, wire::callStart}, {wire::calleeIdKey, contact.id}});
}

QCoro::Task<bool> AppController::_prepareAudioFor(quint64 serial, std::exception_ptr& failure) {
    const QPointer<AppController> self(this);
    // The copy keeps the service alive for the dispose below.
    const auto webrtc = _webrtc;
    try {
        co_await _prepareAudio();
    } catch (...) {
        // The failure is recorded instead of rethrown, so the liveness check also runs after a
        // failed preparation.
        failure = std::current_exception();
    }
    if (!self) {
        co_return false;
    }
    if (!_callStillLive(serial)) {
        // The call ended while its audio was being prepared: whatever was opened for it goes at once
        // (a failed preparation has released its own), and the server hears nothing of it.
        if (!failure) {
            co_await webrtc->dispose();
        }
        co_return false;
    }
    co_return true;
}

QCoro::Task<> AppController::answerCall() {
    // Answering is only possible for a ringing call, and a second answer returns here because the
    // phase is already connecting.
    if (!_call || _call->phase != CallPhase::ringing) {
        co_return;
    }
    _call = _call->copyWith(CallPhase::connecting);
    const QString callId = _call->callId;
    // The serial is read, not increased: _incomingCall already gave this call its own.
    const quint64 serial = _callSerial;
    _notify();

    std::exception_ptr failure;
    if (!co_await _prepareAudioFor(serial, failure)) {
        co_return;
    }
    // The caller's side is told the call was declined before it fails here.
    if (failure) {
        _send(callMessage(wire::callDecline, callId));
        const QString text = _friendlyMediaError(failure);
        co_await _callFailure(text);
        co_return;
    }
    _send(callMessage(wire::callAnswer, callId));
}

QCoro::Task<> AppController::declineCall() {
    // Declining works in any phase while there is a call.
    if (!_call) {
        co_return;
    }
    // The placeholder id names no call the server knows.
    if (_call->callId != pendingCallId) {
        _send(callMessage(wire::callDecline, _call->callId));
    }
    // rejected is an end phase, so a preparation still running for this call finds it gone and
    // releases what it opened.
    _call = _call->copyWith(CallPhase::rejected);
    _notify();
    // The call stays in rejected for cleanupDelay, 2000 ms by default, before it is removed.
    _scheduleCallCleanup();
}

QCoro::Task<> AppController::endCall() {
    if (!_call) {
        co_return;
    }
    // Copied before the phase changes, because the message depends on the earlier phase: calling
    // sends callCancel, any other phase sends callEnd.
    const CallInfo ended = *_call;
    _call = _call->copyWith(CallPhase::ending);
    _notify();
    if (ended.callId == pendingCallId) {
        // Nothing to tell the server until it has named the call.
        _cancelRequested = true;
        co_return;
    }
    _send(callMessage(ended.phase == CallPhase::calling ? wire::callCancel : wire::callEnd, ended.callId));
    // Waits for the media to be released and removes the call.
    co_await _finishLocalCall();
}

QCoro::Task<> AppController::_prepareAudio() {
    const QPointer<AppController> self(this);
    const auto api = _requireApi();
    const auto webrtc = _webrtc;
    if (!_token) {
        throw std::logic_error("no session");
    }
    // The ICE servers are fetched for each call with the session token.
    const QJsonArray iceServers = co_await api->iceServers(*_token);
    if (!self) {
        co_return;
    }
    // Read after the wait, so it names the call that is current once the ICE servers arrive.
    const quint64 serial = _callSerial;
    // Events of this session speak for the call it was prepared for, and for no later one.
    const auto forThisCall = [this, self, serial] {
        return self && _call && _callSerial == serial;
    };
    // Candidates are sent only once the server has named the call.
    std::function<void(QJsonObject)> onCandidate = [this, forThisCall](QJsonObject candidate) {
        if (forThisCall() && _call->callId != pendingCallId) {
            _send(signalMessage(_call->callId, wire::candidateKey, candidate));
        }
    };
    std::function<void()> onConnected = [this, forThisCall] {
        if (forThisCall()) {
            _send(callMessage(wire::callConnected, _call->callId));
        }
    };
    // The callback cannot wait, so the failure handling runs detached; it is skipped once the
    // controller is gone.
    std::function<void()> onFailed = [this, self] {
        if (self) {
            _startDetached([this] { return _callFailure(callText::failed); });
        }
    };
    // Built outside the co_await: g++ 12.2 destroyed callbacks converted inside an awaited
    // expression twice.
    QCoro::Task<> preparing =
        webrtc->prepare(iceServers, std::move(onCandidate), std::move(onConnected), std::move(onFailed));
    co_await std::move(preparing);
}

QString AppController::_friendlyMediaError(const std::exception_ptr& error) {
    const QString text = textOf(error);
    // Example: "Permission denied" gives microphonePermission; only these two spellings match, so
    // "PERMISSION" and empty text give microphoneFailed.
    if (text.contains(QLatin1String("permission")) || text.contains(QLatin1String("Permission"))) {
        return callText::microphonePermission;
    }
    return callText::microphoneFailed;
}

bool AppController::_callStillLive(quint64 serial) const {
    // Example: a preparation for serial 3 stays live while the same call is ending, and stops
    // being live once it is rejected or a new call takes serial 4.
    return _call && _callSerial == serial && !isEndPhase(_call->phase);
}

QCoro::Task<> AppController::_callFailure(QString text) {
    const QPointer<AppController> self(this);
    const auto webrtc = _webrtc;
    // Captured before the wait, to tell whether a new call began during it.
    const quint64 serial = _callSerial;
    // The message and the failed phase are set before the wait, but screens see them only at the
    // notify after the media release.
    _message = text;
    if (_call) {
        _call = _call->copyWith(CallPhase::failed);
    }
    co_await webrtc->dispose();
    if (!self) {
        co_return;
    }
    _notify();
    // A call that came after this failure is not this failure's to remove.
    if (!_call || _callSerial == serial) {
        _scheduleCallCleanup();
    }
}

QCoro::Task<> AppController::_remoteEnded(CallPhase phase, std::optional<QString> text) {
    const QPointer<AppController> self(this);
    const auto webrtc = _webrtc;
    const quint64 serial = _callSerial;
    co_await webrtc->dispose();
    if (!self) {
        co_return;
    }
    // A call that began during the media release keeps its phase.
    const bool laterCall = _call && _callSerial != serial;
    if (_call && !laterCall) {
        _call = _call->copyWith(phase);
    }
    // Without text, any earlier message stays.
    if (text) {
        _message = *text;
    }
    // Refreshes the lists after the remote side has ended the call.
    _startDetached([this] { return refreshAll(); });
    if (!laterCall) {
        _scheduleCallCleanup();
    }
}

void AppController::_scheduleCallCleanup() {
    // The timer is created on first use and owned by the unique_ptr; with this as the connection
    // context, it never fires into a destroyed controller.
    if (!_cleanupTimer) {
        _cleanupTimer = std::make_unique<QTimer>();
        _cleanupTimer->setSingleShot(true);
        _cleanupTimer->setTimerType(Qt::PreciseTimer);
        connect(_cleanupTimer.get(), &QTimer::timeout, this,
                [this] { _startDetached([this] { return _finishLocalCall(); }); });
    }
    // Restarting replaces the pending removal.
    _cleanupTimer->start(_options.cleanupDelay);
}

QCoro::Task<> AppController::_finishLocalCall() {
    // Stops any pending removal so it does not run a second time.
    if (_cleanupTimer) {
        _cleanupTimer->stop();
    }
    const QPointer<AppController> self(this);
    const auto webrtc = _webrtc;
    const quint64 serial = _callSerial;
    co_await webrtc->dispose();
    if (!self) {
        co_return;
    }
    // A call started during the media release is kept; only the call that was current when this
    // began is removed.
    if (_callSerial == serial) {
        _cancelRequested = false;
        _call.reset();
    }
    _startDetached([this] { return refreshAll(); });
    _notify();
}

QCoro::Task<> AppController::_startRinging() {
    const auto sound = _sound;
    co_await sound->playIncomingCall();
}

QCoro::Task<> AppController::_callIdAssigned(QString callId) {
    // The placeholder is replaced by the server's id, with phase calling, even when the user had
    // already ended the call.
    _call = CallInfo{callId, _call->contact, CallPhase::calling, true, std::nullopt};
    // An end requested before the id arrived is sent now as a cancel, and the call is removed at
    // once.
    if (_cancelRequested) {
        _send(callMessage(wire::callCancel, callId));
        _cancelRequested = false;
        co_await _finishLocalCall();
    }
}

QCoro::Task<> AppController::_incomingCall(QJsonObject message) {
    // A message missing the id or the caller is read before _call changes, so a bad message leaves
    // the current call untouched.
    const QString callId = json::requireString(message, wire::callIdKey);
    const User caller = User::fromJson(json::requireObject(message, wire::callerKey));
    const auto known = std::find_if(_contacts.cbegin(), _contacts.cend(),
                                    [&](const Contact& contact) { return contact.id == caller.id; });
    // A caller who is not a contact is shown as busy: they are, with this call.
    const Contact contact =
        known != _contacts.cend() ? *known : Contact{caller.id,    caller.username, caller.displayName,
                                                     std::nullopt, Presence::busy,  std::nullopt};
    _call = CallInfo{callId, contact, CallPhase::ringing, false, std::nullopt};
    // Work still running for an earlier call sees the new serial and treats itself as stale.
    ++_callSerial;
    co_await _startRinging();
}

QCoro::Task<> AppController::_callAccepted() {
    _call = _call->copyWith(CallPhase::connecting);
    // Only the caller creates the offer; the answering side waits for it in _mediaNegotiation.
    if (!_call->outgoing) {
        co_return;
    }
    const QPointer<AppController> self(this);
    const auto webrtc = _webrtc;
    const QString callId = _call->callId;
    const QJsonObject offer = co_await webrtc->createOffer();
    // The offer is sent only while the same call, compared by id, is still current.
    if (self && _call && _call->callId == callId) {
        _send(signalMessage(callId, wire::descriptionKey, offer));
    }
}

QCoro::Task<> AppController::_mediaNegotiation(QJsonObject message) {
    const QPointer<AppController> self(this);
    const auto webrtc = _webrtc;
    const QString callId = _call->callId;
    const std::optional<QJsonObject> description = json::optionalObject(message, wire::descriptionKey);
    // A message may carry a description, a candidate or both; the description is applied first.
    if (description) {
        const std::optional<QString> type = json::optionalString(*description, wire::descriptionTypeKey);
        // An offer is answered through the same call; an answer is applied; any other type is
        // ignored.
        if (type == wire::offerType) {
            QCoro::Task<QJsonObject> accepting = webrtc->acceptOffer(*description);
            const QJsonObject answer = co_await std::move(accepting);
            if (!self) {
                co_return;
            }
            if (_call && _call->callId == callId) {
                _send(signalMessage(callId, wire::descriptionKey, answer));
            }
        } else if (type == wire::answerType) {
            QCoro::Task<> accepting = webrtc->acceptAnswer(*description);
            co_await std::move(accepting);
            if (!self) {
                co_return;
            }
        }
    }
    const std::optional<QJsonObject> candidate = json::optionalObject(message, wire::candidateKey);
    if (candidate) {
        QCoro::Task<> adding = webrtc->addCandidate(*candidate);
        co_await std::move(adding);
    }
}

void AppController::_callConnected() {
    // A connectedAt that is already set is kept, so a repeated connected message does not restart
    // the call's clock.
    _call = _call->copyWith(CallPhase::connected, _call->connectedAt.value_or(QDateTime::currentDateTime()));
}

QCoro::Task<> AppController::_serverError(QString text) {
    // While calling, the server's error fails the call; in any other phase it only becomes the
    // message.
    if (_call && _call->phase == CallPhase::calling) {
        co_await _callFailure(text);
        co_return;
    }
    _message = text;
    if (_call && _call->phase == CallPhase::ending && _call->callId == pendingCallId && _cancelRequested) {
        // The server refused to start a call the user had already ended: no id will come to cancel it
        // with, so it goes now instead of waiting in ending for ever.
        co_await _finishLocalCall();
    }
}

QCoro::QmlTask AppController::startCallQml(const Contact& contact) {
    // The QML forms hand each call task to dropFailure, as _startDetached does for detached work.
    return dropFailure(startCall(contact));
}

QCoro::QmlTask AppController::answerCallQml() {
    return dropFailure(answerCall());
}

QCoro::QmlTask AppController::declineCallQml() {
    return dropFailure(declineCall());
}

QCoro::QmlTask AppController::endCallQml() {
    return dropFailure(endCall());
}

} // namespace tolvane
