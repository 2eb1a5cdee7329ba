/*
 * Runs one call's audio on top of the rtc layer: prepare opens the microphone and builds a peer
 * connection, the offer and answer methods exchange descriptions as {sdp, type} objects, and
 * addCandidate either feeds a candidate to the connection or holds it until a remote description
 * is set. Every session carries a number that dispose increments; steps that await compare it
 * afterwards, so work finishing after a dispose throws an AbortError instead of touching a newer
 * session. A weak pointer to _life tells an awaiting step that the service itself was destroyed. A
 * failed preparation releases what it opened before the error is passed on.
 */
#include "services/webrtc_service.h"

#include "models/json.h"
#include "rtc/gst_runtime.h"
#include "rtc/media_devices.h"
#include "rtc/media_stream.h"
#include "rtc/peer_connection.h"
#include "rtc/rtc_error.h"

#include <QJsonValue>

#include <exception>

namespace tolvane {
namespace {

const QLatin1StringView sdpKey{"sdp"};
const QLatin1StringView typeKey{"type"};
const QLatin1StringView candidateKey{"candidate"};
const QLatin1StringView sdpMidKey{"sdpMid"};
const QLatin1StringView sdpMLineIndexKey{"sdpMLineIndex"};

// Audio only, with echo cancellation, noise suppression and automatic gain control on; video is
// set to false so no camera is requested.
QJsonObject userMediaConstraints() {
    return {{QStringLiteral("audio"), QJsonObject{{QStringLiteral("echoCancellation"), true},
                                                  {QStringLiteral("noiseSuppression"), true},
                                                  {QStringLiteral("autoGainControl"), true}}},
            {QStringLiteral("video"), false}};
}

// The mandatory set is empty; DtlsSrtpKeyAgreement sits in the optional list of a single object.
QJsonObject connectionConstraints() {
    return {{QStringLiteral("mandatory"), QJsonObject{}},
            {QStringLiteral("optional"),
             QJsonArray{QJsonObject{{QStringLiteral("DtlsSrtpKeyAgreement"), true}}}}};
}

// Passed to both createOffer and createAnswer, so either description asks to receive audio.
QJsonObject receiveAudio() {
    return {{QStringLiteral("offerToReceiveAudio"), true}};
}

// Writes the same two keys that descriptionFrom reads back.
QJsonObject toJson(const rtc::SessionDescription& description) {
    return {{QString(sdpKey), description.sdp}, {QString(typeKey), description.type}};
}

// A field that optionalString does not yield becomes an empty string, so nothing is thrown here
// for a missing type or sdp.
rtc::SessionDescription descriptionFrom(const QJsonObject& object) {
    return {json::optionalString(object, typeKey).value_or(QString()),
            json::optionalString(object, sdpKey).value_or(QString())};
}

// sdpMid and sdpMLineIndex stay empty when absent; the index is narrowed from the optional integer
// to int.
rtc::IceCandidate candidateFrom(const QJsonObject& object) {
    rtc::IceCandidate candidate;
    candidate.candidate = json::optionalString(object, candidateKey).value_or(QString());
    candidate.sdpMid = json::optionalString(object, sdpMidKey);
    if (const auto index = json::optionalInteger(object, sdpMLineIndexKey)) {
        candidate.sdpMLineIndex = int(*index);
    }
    return candidate;
}

// An absent mid or index is written as JSON null rather than left out, so the object always has
// the same three keys.
QJsonObject toJson(const rtc::IceCandidate& candidate) {
    return {{QString(candidateKey), candidate.candidate},
            {QString(sdpMidKey), candidate.sdpMid ? QJsonValue(*candidate.sdpMid) : QJsonValue()},
            {QString(sdpMLineIndexKey),
             candidate.sdpMLineIndex ? QJsonValue(*candidate.sdpMLineIndex) : QJsonValue()}};
}

// The service is gone (its owner destroyed it while this operation waited).
void requireAlive(const std::weak_ptr<int>& life) {
    // The weak pointer expires once the service is destroyed and its _life object with it.
    if (life.expired()) {
        throw rtc::RtcError(QStringLiteral("AbortError"), QStringLiteral("The audio service was destroyed"));
    }
}

rtc::RtcError sessionEnded() {
    return rtc::RtcError(QStringLiteral("AbortError"), QStringLiteral("The audio session was ended"));
}

// Closes the connection first, then stops each track and releases the stream; either may be null,
// as when preparation failed before the connection was created.
QCoro::Task<> release(std::shared_ptr<rtc::PeerConnection> connection,
                      std::shared_ptr<rtc::MediaStream> stream) {
    if (connection) {
        co_await connection->close();
    }
    if (stream) {
        for (const auto& track : stream->getTracks()) {
            track->stop();
        }
        stream->release();
    }
}

} // namespace

WebRtcService::WebRtcService(rtc::MediaConfig config, [[maybe_unused]] QObject* parent)
    : _mediaDevices(std::make_unique<rtc::MediaDevices>(std::move(config))) {
    // Long before the first call: its set-up would otherwise wait for the key generation.
    rtc::prepareDtlsCertificate();
}

WebRtcService::~WebRtcService() {
    // No capture or connection outlives the service.
    if (_peerConnection) {
        _peerConnection->close();
    }
    if (_localStream) {
        for (const auto& track : _localStream->getTracks()) {
            track->stop();
        }
    }
}

// Begins with dispose, so a second prepare ends the previous session together with its callbacks
// and held candidates; the session number read after that wait is the one this preparation belongs
// to.
QCoro::Task<> WebRtcService::prepare(QJsonArray iceServers, std::function<void(QJsonObject)> onCandidate,
                                     std::function<void()> onConnected, std::function<void()> onFailed) {
    const std::weak_ptr<int> life = _life;
    co_await dispose();
    // The service may have been destroyed during dispose; this throws before any member is
    // touched.
    requireAlive(life);
    const quint64 session = _session;

    std::shared_ptr<rtc::MediaStream> stream;
    std::shared_ptr<rtc::PeerConnection> connection;
    std::exception_ptr failure;
    try {
        // A dispose during this wait increments _session, which the check below catches, so the
        // stream is never installed into a later session.
        stream = co_await _mediaDevices->getUserMedia(userMediaConstraints());
        requireAlive(life);
        if (_session != session) {
            throw sessionEnded();
        }
        const QJsonObject configuration{{QStringLiteral("iceServers"), iceServers},
                                        {QStringLiteral("sdpSemantics"), QStringLiteral("unified-plan")}};
        // The configuration carries the caller's ICE servers and unified-plan semantics.
        connection =
            std::make_shared<rtc::PeerConnection>(*_mediaDevices, configuration, connectionConstraints());
        for (const auto& track : stream->getAudioTracks()) {
            connection->addTrack(track, stream);
        }
        // An empty candidate string, which in WebRTC marks the end of gathering, is not passed on.
        connection->onicecandidate = [onCandidate](const rtc::IceCandidate& candidate) {
            if (!candidate.candidate.isEmpty()) {
                onCandidate(toJson(candidate));
            }
        };
        // The handler lives with the connection, which the service closes before it goes away.
        connection->oniceconnectionstatechange = [this, session, onConnected,
                                                  onFailed](rtc::IceConnectionState state) {
            // Ignores state changes from a connection whose session has already been disposed.
            if (_session != session) {
                return;
            }
            if (state == rtc::IceConnectionState::Connected || state == rtc::IceConnectionState::Completed) {
                // Connected and Completed can both arrive, but onConnected fires once per session;
                // dispose resets the flag. onFailed is called again on each Failed state.
                if (!_connectedNotified) {
                    _connectedNotified = true;
                    onConnected();
                }
            } else if (state == rtc::IceConnectionState::Failed) {
                onFailed();
            }
        };
    } catch (...) {
        // The exception is stored and rethrown outside the handler because co_await may not appear
        // inside a catch block.
        failure = std::current_exception();
    }
    if (failure) {
        // Whatever this attempt opened is released: the microphone must not stay open.
        co_await release(connection, stream);
        std::rethrow_exception(failure);
    }
    // A mute chosen while the session was being prepared holds for its tracks from the start.
    for (const auto& track : stream->getAudioTracks()) {
        track->setEnabled(!_muted);
    }
    // Only a fully built session is published; until these two assignments _requirePeer still
    // throws.
    _localStream = stream;
    _peerConnection = connection;
}

// Returns a shared copy, so the connection stays alive through the caller's waits even if dispose
// clears the member meanwhile.
std::shared_ptr<rtc::PeerConnection> WebRtcService::_requirePeer() const {
    if (!_peerConnection) {
        throw MediaStateError(audioNotPreparedText.toStdString());
    }
    return _peerConnection;
}

// Offer side: creates the offer, sets it as the local description and returns it for the caller to
// send.
QCoro::Task<QJsonObject> WebRtcService::createOffer() {
    const auto connection = _requirePeer();
    const auto offer = co_await connection->createOffer(receiveAudio());
    co_await connection->setLocalDescription(offer);
    co_return toJson(offer);
}

// Answer side: the remote offer goes through _setRemoteDescription, which also replays held
// candidates, before the answer is created.
QCoro::Task<QJsonObject> WebRtcService::acceptOffer(QJsonObject offer) {
    const auto connection = _requirePeer();
    co_await _setRemoteDescription(offer);
    const auto answer = co_await connection->createAnswer(receiveAudio());
    co_await connection->setLocalDescription(answer);
    co_return toJson(answer);
}

QCoro::Task<> WebRtcService::acceptAnswer(QJsonObject answer) {
    co_await _setRemoteDescription(answer);
}

// Sets the peer's description, then replays in arrival order the candidates that came before it.
QCoro::Task<> WebRtcService::_setRemoteDescription(QJsonObject description) {
    const std::weak_ptr<int> life = _life;
    const auto connection = _requirePeer();
    const quint64 session = _session;
    co_await connection->setRemoteDescription(descriptionFrom(description));
    requireAlive(life);
    if (_session != session) {
        throw sessionEnded();
    }
    // Set before the first wait of the drain: a candidate arriving meanwhile goes straight to the
    // connection and the held-back list stays as it is.
    _remoteDescriptionSet = true;
    // A copy is iterated, because dispose can clear the member during a wait; the session check
    // after each wait stops the loop in that case.
    const auto held = _pendingCandidates;
    for (qsizetype i = 0; i < held.size(); ++i) {
        std::exception_ptr failure;
        try {
            co_await connection->addIceCandidate(held.at(i));
        } catch (...) {
            failure = std::current_exception();
        }
        requireAlive(life);
        if (_session != session) {
            throw sessionEnded();
        }
        if (failure) {
            // On a failed add, only the candidates already added are removed, and the failing one
            // and those after it stay held. Example: three held and the second fails at i = 1, so
            // one is removed and two remain.
            _pendingCandidates.remove(0, i);
            std::rethrow_exception(failure);
        }
    }
    _pendingCandidates.clear();
}

// With no remote description yet the candidate is held, even if no session is prepared; dispose
// clears the list.
QCoro::Task<> WebRtcService::addCandidate(QJsonObject candidate) {
    const auto iceCandidate = candidateFrom(candidate);
    if (_remoteDescriptionSet) {
        const auto connection = _requirePeer();
        co_await connection->addIceCandidate(iceCandidate);
    } else {
        _pendingCandidates.append(iceCandidate);
    }
}

// The choice is kept even without a session. A value set before prepare is reset by the dispose
// that prepare begins with; one set during prepare's later waits is applied to the new tracks.
QCoro::Task<> WebRtcService::setMuted(bool muted) {
    _muted = muted;
    if (_localStream) {
        for (const auto& track : _localStream->getAudioTracks()) {
            track->setEnabled(!muted);
        }
    }
    co_return;
}

// Enumerates every device and keeps only those of the audio output kind.
QCoro::Task<QList<rtc::MediaDeviceInfo>> WebRtcService::audioOutputs() {
    const auto devices = co_await _mediaDevices->enumerateDevices();
    QList<rtc::MediaDeviceInfo> outputs;
    for (const auto& device : devices) {
        if (device.kind == rtc::audioOutputKind) {
            outputs << device;
        }
    }
    co_return outputs;
}

// Resets every per-session field and increments _session so in-flight work of the old session sees
// that it ended; releasing the old connection and stream is awaited last.
QCoro::Task<> WebRtcService::dispose() {
    _pendingCandidates.clear();
    _remoteDescriptionSet = false;
    _connectedNotified = false;
    _muted = false;
    ++_session;
    // Cleared before the first wait, so every later operation already sees no session.
    auto connection = std::exchange(_peerConnection, {});
    auto stream = std::exchange(_localStream, {});
    co_await release(std::move(connection), std::move(stream));
}

} // namespace tolvane
