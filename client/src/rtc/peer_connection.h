#pragma once

#include "rtc/ice_servers.h"
#include "rtc/media_config.h"
#include "rtc/rtc_types.h"

#include <QFuture>
#include <QHash>
#include <QJsonObject>
#include <QObject>
#include <QPromise>
#include <QStringList>

#include <QCoro/QCoroTask>

#include <functional>
#include <memory>
#include <optional>

namespace tolvane::rtc {

class MediaDevices;
class MediaStream;
class MediaStreamTrack;

// One WebRTC connection carrying Opus audio (bundle, rtcp-mux, trickle ICE), on its own GStreamer
// pipeline. All of its events and completions arrive on the thread that created it (the Qt thread);
// once it is closed none arrives any more.
class PeerConnection : public QObject {
    Q_OBJECT
public:
    // configuration: {"iceServers": [...], "iceTransportPolicy": "all"|"relay", "sdpSemantics": ...}.
    // Only the unified plan is spoken. constraints are the legacy optional/mandatory object and are
    // accepted as they come (DTLS-SRTP is always on).
    PeerConnection(MediaDevices& devices, QJsonObject configuration, QJsonObject constraints = {},
                   QObject* parent = nullptr);
    ~PeerConnection() override;

    // A local candidate (its text, mid and m-line index). Set before descriptions are applied.
    std::function<void(const IceCandidate&)> onicecandidate;
    std::function<void(IceConnectionState)> oniceconnectionstatechange;

    void addTrack(const std::shared_ptr<MediaStreamTrack>& track, const std::shared_ptr<MediaStream>& stream);
    QCoro::Task<SessionDescription> createOffer(QJsonObject options = {});
    QCoro::Task<SessionDescription> createAnswer(QJsonObject options = {});
    QCoro::Task<> setLocalDescription(SessionDescription description);
    QCoro::Task<> setRemoteDescription(SessionDescription description);
    // Refuses text that is not a candidate line; an empty text is refused as well rather than
    // being taken as the end of the peer's candidates.
    QCoro::Task<> addIceCandidate(IceCandidate candidate);
    QCoro::Task<> close();

    [[nodiscard]] IceConnectionState iceConnectionState() const { return _iceState; }
    [[nodiscard]] bool closed() const { return _closed; }
    // The ICE servers as they were handed to the ICE agent (and the URLs it could not take).
    [[nodiscard]] const IceServerSettings& iceServerSettings() const { return _iceSettings; }
    // The STUN server as webrtcbin reports it.
    [[nodiscard]] QString _stunServerInUse() const;

    void _setOutputDevice(const QString& deviceId);

    // GStreamer events, delivered on the Qt thread while the connection is open.
    void _settle(int id, std::optional<QString> error, const SessionDescription& description);
    void _onLocalCandidate(unsigned mlineIndex, const QString& candidate);
    void _onIceState(int state);
    void _onPlayback(const QByteArray& pcm);

    struct Shared;

private:
    struct Reply {
        std::optional<QString> error;
        SessionDescription description;
    };

    void _requireOpen() const;
    void _start();
    void _shutdown();
    QFuture<Reply> _request(const char* signal, const char* replyField, void* argument);

    std::shared_ptr<Shared> _shared;
    IceServerSettings _iceSettings;
    std::function<void(const QByteArray&)> _playbackTap;
    QHash<int, std::shared_ptr<QPromise<Reply>>> _pending;
    int _nextRequest = 0;
    QStringList _localMids;
    QStringList _remoteMids;
    IceConnectionState _iceState = IceConnectionState::New;
    bool _started = false;
    bool _closed = false;
};

} // namespace tolvane::rtc
