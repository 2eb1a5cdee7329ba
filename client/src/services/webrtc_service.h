#pragma once

#include "rtc/media_config.h"
#include "rtc/rtc_types.h"

#include <QJsonArray>
#include <QJsonObject>
#include <QList>

#include <QCoro/QCoroTask>

#include <functional>
#include <memory>
#include <stdexcept>

class QObject;

namespace tolvane {

namespace rtc {
class MediaDevices;
class MediaStream;
class PeerConnection;
} // namespace rtc

inline const QString audioNotPreparedText = QStringLiteral("Audio connection is not prepared");

// An operation that needs the audio session of a call was used with none prepared.
class MediaStateError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// The audio of one call at a time: microphone, one peer connection, the offer/answer exchange,
// candidates in both directions, mute, output listing and teardown. It sends nothing itself; the
// caller carries descriptions and candidates to the peer.
class WebRtcService {
public:
    // The service owns its media devices; `parent` is taken for the usual constructor shape only.
    explicit WebRtcService(rtc::MediaConfig config = {}, QObject* parent = nullptr);
    ~WebRtcService();
    WebRtcService(const WebRtcService&) = delete;
    WebRtcService& operator=(const WebRtcService&) = delete;

    QCoro::Task<> prepare(QJsonArray iceServers, std::function<void(QJsonObject)> onCandidate,
                          std::function<void()> onConnected, std::function<void()> onFailed);
    QCoro::Task<QJsonObject> createOffer();
    QCoro::Task<QJsonObject> acceptOffer(QJsonObject offer);
    QCoro::Task<> acceptAnswer(QJsonObject answer);
    QCoro::Task<> addCandidate(QJsonObject candidate);
    QCoro::Task<> setMuted(bool muted);
    [[nodiscard]] bool muted() const { return _muted; }
    QCoro::Task<QList<rtc::MediaDeviceInfo>> audioOutputs();
    QCoro::Task<> dispose();

    // The devices behind the service; the call screen picks the output through selectAudioOutput.
    [[nodiscard]] rtc::MediaDevices& mediaDevices() const { return *_mediaDevices; }

    // State of the current session, for diagnostics and tests.
    [[nodiscard]] rtc::PeerConnection* peerConnection() const { return _peerConnection.get(); }
    [[nodiscard]] rtc::MediaStream* localStream() const { return _localStream.get(); }
    [[nodiscard]] qsizetype pendingCandidateCount() const { return _pendingCandidates.size(); }
    [[nodiscard]] bool remoteDescriptionSet() const { return _remoteDescriptionSet; }

private:
    [[nodiscard]] std::shared_ptr<rtc::PeerConnection> _requirePeer() const;
    QCoro::Task<> _setRemoteDescription(QJsonObject description);

    std::unique_ptr<rtc::MediaDevices> _mediaDevices;
    std::shared_ptr<rtc::PeerConnection> _peerConnection;
    std::shared_ptr<rtc::MediaStream> _localStream;
    QList<rtc::IceCandidate> _pendingCandidates;
    bool _remoteDescriptionSet = false;
    bool _connectedNotified = false;
    bool _muted = false;
    // Counts sessions, so that work finishing after a dispose knows its session has ended.
    quint64 _session = 0;
    std::shared_ptr<int> _life = std::make_shared<int>(0);
};

} // namespace tolvane
