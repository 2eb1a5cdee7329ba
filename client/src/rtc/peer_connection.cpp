/*
 * Runs one WebRTC audio call on a GStreamer pipeline built around webrtcbin, behind a
 * browser-style API of coroutine tasks. GStreamer callbacks run on its own threads and reach the
 * connection only through the Shared block: each holds its own shared_ptr copy, locks the mutex,
 * and queues work to the Qt thread through Shared::post, which does nothing once owner is cleared
 * or the connection is closed. Offer, answer and description calls go through _request, which
 * files a QPromise under a numbered id; onPromiseChanged posts webrtcbin's reply back to _settle,
 * which completes the awaiting task. The pipeline goes to READY in the constructor, to PLAYING on
 * the first negotiation step through _start, and to NULL in _shutdown, which also fails every
 * pending request. Received audio gets a decode branch built in onPadAdded and ends in a system
 * sink, a described sink bin or the playback tap.
 */
#include "rtc/peer_connection.h"

#include "rtc/gst_runtime.h"
#include "rtc/media_devices.h"
#include "rtc/media_stream.h"
#include "rtc/rtc_error.h"
#include "rtc/sdp_text.h"

#include <QCoro/QCoroFuture>

#include <QJsonArray>
#include <QMetaObject>

#define GST_USE_UNSTABLE_API
#include <gst/app/gstappsink.h>
#include <gst/gst.h>
#include <gst/sdp/sdp.h>
#include <gst/webrtc/webrtc.h>

#include <chrono>
#include <mutex>

namespace tolvane::rtc {

namespace {

// Opus payload number used until a remote offer numbers Opus differently; setRemoteDescription
// then moves the send branch to the offered number.
constexpr int defaultOpusPayload = 111;
// Set on the sink's processing-deadline property in nanoseconds, so 5 ms becomes 5000000.
constexpr std::chrono::nanoseconds playbackDeadline = std::chrono::milliseconds(5);
// Passed to libnice's stun-pacing-timer as a count of milliseconds.
constexpr std::chrono::milliseconds iceCheckPacing{5};

// RTP caps for Opus at 48 kHz with in-band FEC and a 10 ms minimum ptime; opusCaps(111) ends in
// payload=111 and the FEC and ptime fields. Used as codec preferences on the send transceiver and
// for the receive-only transceiver in createOffer.
QString opusCaps(int payload) {
    return QStringLiteral("application/x-rtp,media=audio,encoding-name=OPUS,clock-rate=48000,"
                          "encoding-params=(string)2,payload=%1,useinbandfec=(string)1,minptime=(string)10")
        .arg(payload);
}

// g_object_set takes its own reference to the caps, so the local one is dropped right after.
void setCaps(GObject* object, const char* property, const QString& text) {
    GstCaps* caps = gst_caps_from_string(text.toUtf8().constData());
    g_object_set(object, property, caps, nullptr);
    gst_caps_unref(caps);
}

} // namespace

// What GStreamer's threads may touch. `owner` is cleared under the lock when the connection
// closes; from then on nothing more is posted to it.
struct PeerConnection::Shared {
    // Guards every field below, which the Qt thread and GStreamer's streaming threads both read
    // and write.
    std::mutex mutex;
    // The connection that posted work goes to; _shutdown sets it to null under the lock.
    PeerConnection* owner = nullptr;
    GstElement* pipeline = nullptr;
    GstElement* webrtc = nullptr;
    GstElement* probe = nullptr;
    GstElement* playbackSink = nullptr; // the system output sink, when we made it
    // A bin description from MediaConfig, used for playback when it is not empty and no tap is
    // set.
    QString sinkDescription;
    // Device given to each newly made pulsesink; _setOutputDevice also switches the one already
    // playing.
    QString outputDevice;
    // When true, decoded audio goes to an appsink and then to the playback tap instead of a
    // device.
    bool tap = false;
    // Set by addTrack together with sender; setRemoteDescription changes its pt when the offer
    // renumbers Opus.
    GstElement* payloader = nullptr;
    // Non-null once a track is sent, which is how addTrack refuses a second one and createOffer
    // skips its receive-only transceiver.
    GstWebRTCRTPTransceiver* sender = nullptr;
    int payload = defaultOpusPayload;

    // The owner check and the queuing happen under the mutex, so nothing is queued after _shutdown
    // cleared owner; the queued lambda checks _closed again because the connection may close
    // between queuing and running.
    template <typename F> void post(F work) {
        std::lock_guard lock(mutex);
        if (!owner) {
            return;
        }
        // Qt::QueuedConnection always defers the call to the owner's event loop, even when posted
        // from the Qt thread itself.
        QMetaObject::invokeMethod(
            owner,
            [connection = owner, work = std::move(work)] {
                if (!connection->_closed) {
                    work(connection);
                }
            },
            Qt::QueuedConnection);
    }
};

namespace {

using SharedPtr = std::shared_ptr<PeerConnection::Shared>;

// Destroy notify for a signal closure: frees the heap copy of the shared_ptr made for that one
// connection.
void freeShared(gpointer data, GClosure*) {
    delete static_cast<SharedPtr*>(data);
}

// Each handler gets its own heap SharedPtr as user data, so Shared stays alive as long as
// webrtcbin may still call it, even after the PeerConnection is gone.
template <typename Handler>
void connectSignal(GstElement* element, const char* signal, Handler handler, const SharedPtr& shared) {
    g_signal_connect_data(element, signal, G_CALLBACK(handler), new SharedPtr(shared), freeShared,
                          GConnectFlags(0));
}

// Called on a streaming thread for each decoded block. A null sample ends the stream with EOS; a
// buffer that cannot be mapped is skipped but still returns OK.
GstFlowReturn onPlaybackSample(GstAppSink* sink, gpointer data) {
    auto& shared = *static_cast<SharedPtr*>(data);
    GstSample* sample = gst_app_sink_pull_sample(sink);
    if (!sample) {
        return GST_FLOW_EOS;
    }
    GstBuffer* buffer = gst_sample_get_buffer(sample);
    GstMapInfo map;
    if (buffer && gst_buffer_map(buffer, &map, GST_MAP_READ)) {
        // The bytes are copied out before unmapping, since the sample is released at the end of
        // this function and the posted work runs later.
        QByteArray pcm(reinterpret_cast<const char*>(map.data), qsizetype(map.size));
        gst_buffer_unmap(buffer, &map);
        shared->post([pcm](PeerConnection* connection) { connection->_onPlayback(pcm); });
    }
    gst_sample_unref(sample);
    return GST_FLOW_OK;
}

// Runs on a streaming thread: the receive branch is linked right here, GStreamer work only.
void onPadAdded(GstElement*, GstPad* pad, gpointer data) {
    auto& shared = *static_cast<SharedPtr*>(data);
    // Requested sink pads on webrtcbin also raise pad-added; only source pads carry received
    // media.
    if (GST_PAD_DIRECTION(pad) != GST_PAD_SRC) {
        return;
    }
    // Held for the whole build so _shutdown cannot take the pipeline away halfway.
    std::lock_guard lock(shared->mutex);
    if (!shared->owner) {
        return;
    }
    GstBin* pipeline = GST_BIN(shared->pipeline);
    GstElement* queue = gst_element_factory_make("queue", nullptr);
    GstElement* depay = gst_element_factory_make("rtpopusdepay", nullptr);
    GstElement* decoder = gst_element_factory_make("opusdec", nullptr);
    // In-band FEC decoding holds every packet back until the next one arrives (opusdec then reports
    // 120 ms of latency); concealment alone covers the rare loss of a direct path.
    g_object_set(decoder, "plc", TRUE, "use-inband-fec", FALSE, nullptr);
    GstElement* convert = gst_element_factory_make("audioconvert", nullptr);
    GstElement* resample = gst_element_factory_make("audioresample", nullptr);
    GstElement* caps = gst_element_factory_make("capsfilter", nullptr);
    // Fixes the decoded format at 16-bit little-endian mono 48 kHz, which is what the tap
    // receives: 20 ms of audio is 960 samples or 1920 bytes.
    setCaps(G_OBJECT(caps), "caps", QStringLiteral("audio/x-raw,format=S16LE,rate=48000,channels=1"));

    GstElement* sink = nullptr;
    if (shared->tap) {
        sink = gst_element_factory_make("appsink", nullptr);
        // sync paces samples to the pipeline clock; when 50 buffers wait, the oldest are dropped
        // rather than blocking the stream.
        g_object_set(sink, "sync", TRUE, "max-buffers", 50, "drop", TRUE, nullptr);
        GstAppSinkCallbacks callbacks{};
        callbacks.new_sample = onPlaybackSample;
        // The callbacks hold their own SharedPtr copy, freed by the destroy notify when the
        // appsink releases them.
        gst_app_sink_set_callbacks(GST_APP_SINK(sink), &callbacks, new SharedPtr(shared),
                                   [](gpointer p) { delete static_cast<SharedPtr*>(p); });
    } else if (!shared->sinkDescription.isEmpty()) {
        // TRUE ghosts the bin's unlinked pads so it links as one element; a description that fails
        // to parse gives null and falls through to pulsesink.
        sink = gst_parse_bin_from_description(shared->sinkDescription.toUtf8().constData(), TRUE, nullptr);
    }
    // Only this pulsesink is kept in playbackSink, with an extra reference, so _setOutputDevice
    // can retarget it; tap and described sinks are never switched.
    if (!sink) {
        sink = gst_element_factory_make("pulsesink", nullptr);
        if (!shared->outputDevice.isEmpty()) {
            g_object_set(sink, "device", shared->outputDevice.toUtf8().constData(), nullptr);
        }
        shared->playbackSink = GST_ELEMENT(gst_object_ref(sink));
    }

    // The sink's share of the receive latency: time for the decoder and converters to deliver a
    // block after the jitter buffer releases it. GStreamer's default of 20 ms is meant for video;
    // audio blocks take well under a millisecond here, and the jitter buffer absorbs network jitter.
    if (g_object_class_find_property(G_OBJECT_GET_CLASS(sink), "processing-deadline")) {
        g_object_set(sink, "processing-deadline", guint64(playbackDeadline.count()), nullptr);
    }
    QList<GstElement*> chain{queue, depay, decoder, convert, resample, caps};
    // The sent track's echo probe goes after the caps filter in the first receive branch only;
    // once its sink pad is linked, later branches leave it out, so the capture's processing
    // listens to one received stream.
    if (shared->probe) {
        GstPad* probeSink = gst_element_get_static_pad(shared->probe, "sink");
        if (!gst_pad_is_linked(probeSink)) {
            chain << shared->probe;
        }
        gst_object_unref(probeSink);
    }
    chain << sink;
    for (GstElement* element : chain) {
        // The probe was already added to the pipeline by addTrack, so adding it again is skipped.
        if (element != shared->probe) {
            gst_bin_add(pipeline, element);
        }
    }
    for (qsizetype i = 0; i + 1 < chain.size(); ++i) {
        gst_element_link(chain[i], chain[i + 1]);
    }
    // States are synced from the sink back to the queue, so each element is running before
    // anything upstream feeds it.
    for (auto it = chain.rbegin(); it != chain.rend(); ++it) {
        gst_element_sync_state_with_parent(*it);
    }
    // The webrtcbin pad is linked last, after the branch is running, so the first buffers land on
    // a ready chain.
    GstPad* queueSink = gst_element_get_static_pad(queue, "sink");
    gst_pad_link(pad, queueSink);
    gst_object_unref(queueSink);
}

// webrtcbin puts a clocksync in front of each sent stream to pace sources that are not live. Ours
// are all live and already paced by capture, and syncing there held every packet back by the send
// path's latency (about 13 ms with 20 ms Opus frames), so packets go out as soon as they are made.
void onElementAdded(GstBin*, GstElement* element, gpointer) {
    // Connected without Shared data; it touches only the element being added.
    GstElementFactory* factory = gst_element_get_factory(element);
    if (factory && g_strcmp0(GST_OBJECT_NAME(factory), "clocksync") == 0) {
        g_object_set(element, "sync", FALSE, nullptr);
    }
}

void onIceCandidate(GstElement*, guint mlineIndex, gchar* candidate, gpointer data) {
    auto& shared = *static_cast<SharedPtr*>(data);
    // A null candidate string becomes an empty QString, which _onLocalCandidate drops.
    shared->post([mlineIndex, text = QString::fromUtf8(candidate)](PeerConnection* connection) {
        connection->_onLocalCandidate(mlineIndex, text);
    });
}

void onIceStateChanged(GstElement* webrtc, GParamSpec*, gpointer data) {
    auto& shared = *static_cast<SharedPtr*>(data);
    GstWebRTCICEConnectionState state = GST_WEBRTC_ICE_CONNECTION_STATE_NEW;
    // The state is read on the thread that changed it and only its value is posted, as an int that
    // _onIceState turns back into the enum.
    g_object_get(webrtc, "ice-connection-state", &state, nullptr);
    shared->post([state](PeerConnection* connection) { connection->_onIceState(int(state)); });
}

// One per request: replyField names the reply field holding the description and is null for the
// set-*-description requests, which produce none.
struct PromiseContext {
    SharedPtr shared;
    int id;
    const char* replyField;
};

// Called when the webrtcbin promise leaves its pending state, so the wait returns at once. An
// interrupted or expired promise, an error field, or a missing description each become error text;
// the result goes back to the Qt thread under the request's id.
void onPromiseChanged(GstPromise* promise, gpointer data) {
    auto* context = static_cast<PromiseContext*>(data);
    QString error;
    SessionDescription description;
    if (gst_promise_wait(promise) != GST_PROMISE_RESULT_REPLIED) {
        error = QStringLiteral("The operation was interrupted");
    } else if (const GstStructure* reply = gst_promise_get_reply(promise)) {
        if (gst_structure_has_field(reply, "error")) {
            GError* failure = nullptr;
            gst_structure_get(reply, "error", G_TYPE_ERROR, &failure, nullptr);
            error = failure ? QString::fromUtf8(failure->message) : QStringLiteral("The operation failed");
            g_clear_error(&failure);
        } else if (context->replyField) {
            GstWebRTCSessionDescription* result = nullptr;
            gst_structure_get(reply, context->replyField, GST_TYPE_WEBRTC_SESSION_DESCRIPTION, &result,
                              nullptr);
            if (result) {
                gchar* text = gst_sdp_message_as_text(result->sdp);
                description.sdp = QString::fromUtf8(text);
                description.type = QString::fromUtf8(gst_webrtc_sdp_type_to_string(result->type));
                g_free(text);
                gst_webrtc_session_description_free(result);
            } else {
                error = QStringLiteral("No session description was produced");
            }
        }
    } else if (context->replyField) {
        error = QStringLiteral("No session description was produced");
    }
    // Empty error text means success.
    context->shared->post([id = context->id, error, description](PeerConnection* connection) {
        connection->_settle(id, error.isEmpty() ? std::nullopt : std::optional<QString>(error), description);
    });
}

// Anything but these four JSON type names gives nullopt, which parseDescription turns into a
// TypeError.
std::optional<GstWebRTCSDPType> sdpType(const QString& type) {
    if (type == QLatin1String("offer")) {
        return GST_WEBRTC_SDP_TYPE_OFFER;
    }
    if (type == QLatin1String("answer")) {
        return GST_WEBRTC_SDP_TYPE_ANSWER;
    }
    if (type == QLatin1String("pranswer")) {
        return GST_WEBRTC_SDP_TYPE_PRANSWER;
    }
    if (type == QLatin1String("rollback")) {
        return GST_WEBRTC_SDP_TYPE_ROLLBACK;
    }
    return std::nullopt;
}

} // namespace

// Builds the pipeline around webrtcbin and leaves it in READY. Throws when webrtcbin is missing or
// READY fails; in the second case _shutdown first releases the pipeline. The constraints argument
// is not used.
PeerConnection::PeerConnection(MediaDevices& devices, QJsonObject configuration, QJsonObject constraints,
                               QObject* parent)
    : QObject(parent)
    , _shared(std::make_shared<Shared>())
    , _playbackTap(devices.config().playbackTap) {
    Q_UNUSED(constraints)
    ensureGStreamer();
    const MediaConfig& config = devices.config();
    // Fills _iceSettings, whose STUN server, TURN list and skipped list are used below.
    _iceSettings = mapIceServers(configuration.value(QLatin1String("iceServers")).toArray());

    GstElement* webrtc = gst_element_factory_make("webrtcbin", nullptr);
    if (!webrtc) {
        throw RtcError(QStringLiteral("NotSupportedError"),
                       QStringLiteral("WebRTC support (webrtcbin) is missing"));
    }
    GstElement* pipeline = gst_pipeline_new(nullptr);
    // A fixed clock: removing a clock-providing source or sink must not take the clock away.
    GstClock* clock = gst_system_clock_obtain();
    gst_pipeline_use_clock(GST_PIPELINE(pipeline), clock);
    gst_object_unref(clock);
    // The pipeline takes webrtcbin's floating reference; the pointer kept in Shared holds no
    // reference of its own.
    gst_bin_add(GST_BIN(pipeline), webrtc);
    _shared->pipeline = pipeline;
    _shared->webrtc = webrtc;
    _shared->owner = this;
    _shared->sinkDescription = config.sinkDescription;
    // Chosen once per connection; _playbackTap keeps the same callback for _onPlayback.
    _shared->tap = bool(config.playbackTap);
    _shared->outputDevice = devices._outputDevice();

    // max-bundle puts all media on one transport; latency is the jitter buffer's length in
    // milliseconds.
    g_object_set(webrtc, "bundle-policy", GST_WEBRTC_BUNDLE_POLICY_MAX_BUNDLE, "latency",
                 guint(config.latencyMs), nullptr);
    if (configuration.value(QLatin1String("iceTransportPolicy")).toString() == QLatin1String("relay")) {
        g_object_set(webrtc, "ice-transport-policy", GST_WEBRTC_ICE_TRANSPORT_POLICY_RELAY, nullptr);
    }
    if (_iceSettings.stunServer) {
        g_object_set(webrtc, "stun-server", _iceSettings.stunServer->toUtf8().constData(), nullptr);
    }
    // Each of these three handlers holds its own Shared copy, freed when webrtcbin drops the
    // handler.
    connectSignal(webrtc, "on-ice-candidate", onIceCandidate, _shared);
    connectSignal(webrtc, "notify::ice-connection-state", onIceStateChanged, _shared);
    connectSignal(webrtc, "pad-added", onPadAdded, _shared);
    g_signal_connect(webrtc, "element-added", G_CALLBACK(onElementAdded), nullptr);

    // Action signals are refused until webrtcbin is READY.
    if (gst_element_set_state(pipeline, GST_STATE_READY) == GST_STATE_CHANGE_FAILURE) {
        _shutdown();
        throw RtcError(QStringLiteral("OperationError"),
                       QStringLiteral("Could not start the peer connection"));
    }
    QStringList accepted;
    // Runs after READY, since action signals are refused before it. TURN servers webrtcbin refuses
    // move to skipped, and turnServers keeps only accepted ones.
    for (const auto& turn : std::as_const(_iceSettings.turnServers)) {
        gboolean added = FALSE;
        g_signal_emit_by_name(webrtc, "add-turn-server", turn.toUtf8().constData(), &added);
        if (added) {
            accepted << turn;
        } else {
            _iceSettings.skipped << turn;
        }
    }
    _iceSettings.turnServers = accepted;

    GstObject* ice = nullptr;
    // The ice-agent property returns a reference, dropped at the end. Each property is looked up
    // by name before use, so an ICE implementation without it is left as it is.
    g_object_get(webrtc, "ice-agent", &ice, nullptr);
    if (ice) {
        // libnice paces connectivity checks 20 ms apart; at the 5 ms floor that ICE allows for
        // real-time media a direct path is found about 40 ms sooner, and a voice call has only a
        // handful of candidate pairs to check.
        GObject* agent = nullptr;
        if (g_object_class_find_property(G_OBJECT_GET_CLASS(ice), "agent")) {
            g_object_get(ice, "agent", &agent, nullptr);
        }
        if (agent) {
            if (g_object_class_find_property(G_OBJECT_GET_CLASS(agent), "stun-pacing-timer")) {
                g_object_set(agent, "stun-pacing-timer", guint(iceCheckPacing.count()), nullptr);
            }
            g_object_unref(agent);
        }
        if (config.addLoopbackAddress) {
            gboolean added = FALSE;
            g_signal_emit_by_name(ice, "add-local-ip-address", "127.0.0.1", &added);
            if (g_object_class_find_property(G_OBJECT_GET_CLASS(ice), "ice-tcp")) {
                g_object_set(ice, "ice-tcp", FALSE, nullptr);
            }
        }
        gst_object_unref(ice);
    }
    // Registered only after every point that can throw, so MediaDevices only lists a connection
    // that was fully built.
    devices._register(this);
}

// Shares _shutdown with close(); after close() it returns at once.
PeerConnection::~PeerConnection() {
    _shutdown();
}

// Reads the value webrtcbin holds rather than the configured one; empty once closed.
QString PeerConnection::_stunServerInUse() const {
    if (!_shared->webrtc) {
        return {};
    }
    gchar* stun = nullptr;
    g_object_get(_shared->webrtc, "stun-server", &stun, nullptr);
    QString text = QString::fromUtf8(stun);
    g_free(stun);
    return text;
}

void PeerConnection::_requireOpen() const {
    if (_closed) {
        throw RtcError(QStringLiteral("InvalidStateError"), QStringLiteral("The peer connection is closed"));
    }
}

// Only the first call changes state, moving the pipeline to PLAYING; later calls return at once.
void PeerConnection::_start() {
    if (_started) {
        return;
    }
    _started = true;
    if (gst_element_set_state(_shared->pipeline, GST_STATE_PLAYING) == GST_STATE_CHANGE_FAILURE) {
        throw RtcError(QStringLiteral("OperationError"),
                       QStringLiteral("Could not start the media pipeline"));
    }
}

// Builds capture, opusenc and rtpopuspay into webrtcbin's sink pad. Only one track may be sent;
// the stream argument is not used. The pipeline takes its own references to capture and probe, so
// the track keeps its own until it stops.
void PeerConnection::addTrack(const std::shared_ptr<MediaStreamTrack>& track,
                              const std::shared_ptr<MediaStream>&) {
    _requireOpen();
    if (!track || track->ended()) {
        throw RtcError(QStringLiteral("InvalidStateError"), QStringLiteral("The track has ended"));
    }
    // Held to the end so onPadAdded never sees the probe half set, and so checking and setting
    // sender is one step.
    std::lock_guard lock(_shared->mutex);
    if (_shared->sender) {
        throw RtcError(QStringLiteral("NotSupportedError"),
                       QStringLiteral("Only one audio track can be sent"));
    }
    GstBin* pipeline = GST_BIN(_shared->pipeline);
    GstElement* capture = track->_captureElement();
    gst_bin_add(pipeline, GST_ELEMENT(gst_object_ref(capture)));
    if (GstElement* probe = track->_echoProbe()) {
        gst_bin_add(pipeline, GST_ELEMENT(gst_object_ref(probe)));
        _shared->probe = probe;
    }
    GstElement* encoder = gst_element_factory_make("opusenc", nullptr);
    // Voice mode and FEC are used on the send side; the receive branch in onPadAdded decodes
    // without FEC.
    gst_util_set_object_arg(G_OBJECT(encoder), "audio-type", "voice");
    g_object_set(encoder, "inband-fec", TRUE, nullptr);
    GstElement* payloader = gst_element_factory_make("rtpopuspay", nullptr);
    g_object_set(payloader, "pt", guint(_shared->payload), nullptr);
    gst_bin_add_many(pipeline, encoder, payloader, nullptr);
    gst_element_link_many(capture, encoder, payloader, nullptr);
    // The capture drops its audio until unparked, which happens only once the encoder and
    // payloader are linked behind it.
    unparkCapture(capture);

    // The send m-line comes from the requested pad; adding a transceiver for it as well would give
    // a second audio m-line.
    GstPad* sinkPad = gst_element_request_pad_simple(_shared->webrtc, "sink_%u");
    GstPad* payloaderSrc = gst_element_get_static_pad(payloader, "src");
    gst_pad_link(payloaderSrc, sinkPad);
    gst_object_unref(payloaderSrc);
    GstWebRTCRTPTransceiver* transceiver = nullptr;
    g_object_get(sinkPad, "transceiver", &transceiver, nullptr);
    gst_object_unref(sinkPad);
    // sendrecv lets the same m-line also carry received audio; the codec preferences pin Opus at
    // the current payload number.
    if (transceiver) {
        g_object_set(transceiver, "direction", GST_WEBRTC_RTP_TRANSCEIVER_DIRECTION_SENDRECV, nullptr);
        setCaps(G_OBJECT(transceiver), "codec-preferences", opusCaps(_shared->payload));
    }
    // The reference from g_object_get is kept here and released in _shutdown.
    _shared->sender = transceiver;
    _shared->payloader = payloader;
    // Downstream first: the payloader runs before the encoder sends it data.
    gst_element_sync_state_with_parent(payloader);
    gst_element_sync_state_with_parent(encoder);
}

// Ids count up from 1. The promise is filed before the signal is emitted so any reply finds it;
// the local GstPromise reference is dropped at once and the context is freed with the promise. A
// null argument means no options for create-offer or create-answer.
QFuture<PeerConnection::Reply> PeerConnection::_request(const char* signal, const char* replyField,
                                                        void* argument) {
    const int id = ++_nextRequest;
    auto promise = std::make_shared<QPromise<Reply>>();
    promise->start();
    _pending.insert(id, promise);
    auto* context = new PromiseContext{_shared, id, replyField};
    GstPromise* gstPromise = gst_promise_new_with_change_func(
        onPromiseChanged, context, [](gpointer p) { delete static_cast<PromiseContext*>(p); });
    if (argument) {
        g_signal_emit_by_name(_shared->webrtc, signal, argument, gstPromise);
    } else {
        g_signal_emit_by_name(_shared->webrtc, signal, nullptr, gstPromise);
    }
    gst_promise_unref(gstPromise);
    return promise->future();
}

// Ids no longer pending, such as after _shutdown emptied _pending, are ignored.
void PeerConnection::_settle(int id, std::optional<QString> error, const SessionDescription& description) {
    const auto promise = _pending.take(id);
    if (!promise) {
        return;
    }
    promise->addResult(Reply{std::move(error), description});
    promise->finish();
}

QCoro::Task<SessionDescription> PeerConnection::createOffer(QJsonObject options) {
    _requireOpen();
    _start();
    // offerToReceiveAudio defaults to true; with no sent track, a receive-only Opus transceiver at
    // the default payload is added so the offer still has an audio m-line.
    const bool receive = options.value(QLatin1String("offerToReceiveAudio")).toBool(true);
    if (receive) {
        std::lock_guard lock(_shared->mutex);
        if (!_shared->sender) {
            GstCaps* caps = gst_caps_from_string(opusCaps(defaultOpusPayload).toUtf8().constData());
            GstWebRTCRTPTransceiver* transceiver = nullptr;
            g_signal_emit_by_name(_shared->webrtc, "add-transceiver",
                                  GST_WEBRTC_RTP_TRANSCEIVER_DIRECTION_RECVONLY, caps, &transceiver);
            gst_caps_unref(caps);
            if (transceiver) {
                // webrtcbin keeps the transceiver; only the reference returned by the signal is
                // dropped.
                gst_object_unref(transceiver);
            }
        }
    }
    const Reply reply = co_await _request("create-offer", "offer", nullptr);
    if (reply.error) {
        throw RtcError(QStringLiteral("OperationError"), *reply.error);
    }
    co_return reply.description;
}

QCoro::Task<SessionDescription> PeerConnection::createAnswer(QJsonObject options) {
    // Options are ignored; the answer follows the remote offer already set.
    Q_UNUSED(options)
    _requireOpen();
    _start();
    const Reply reply = co_await _request("create-answer", "answer", nullptr);
    if (reply.error) {
        throw RtcError(QStringLiteral("OperationError"), *reply.error);
    }
    co_return reply.description;
}

namespace {

// Rejects unknown types and SDP that fails to parse or has no media section; ownership of the
// parsed message passes to the returned description.
GstWebRTCSessionDescription* parseDescription(const SessionDescription& description) {
    const auto type = sdpType(description.type);
    if (!type) {
        throw RtcError(QStringLiteral("TypeError"),
                       QStringLiteral("Unknown session description type: ") + description.type);
    }
    GstSDPMessage* sdp = nullptr;
    gst_sdp_message_new_from_text(description.sdp.toUtf8().constData(), &sdp);
    if (!sdp || gst_sdp_message_medias_len(sdp) == 0) {
        if (sdp) {
            gst_sdp_message_free(sdp);
        }
        throw RtcError(QStringLiteral("OperationError"),
                       QStringLiteral("The session description does not parse"));
    }
    return gst_webrtc_session_description_new(*type, sdp);
}

} // namespace

QCoro::Task<> PeerConnection::setLocalDescription(SessionDescription description) {
    _requireOpen();
    GstWebRTCSessionDescription* parsed = parseDescription(description);
    // Kept so _onLocalCandidate can turn an m-line index back into a mid.
    _localMids = mediaIds(description.sdp);
    const auto future = _request("set-local-description", nullptr, parsed);
    gst_webrtc_session_description_free(parsed);
    const Reply reply = co_await future;
    if (reply.error) {
        throw RtcError(QStringLiteral("OperationError"), *reply.error);
    }
}

QCoro::Task<> PeerConnection::setRemoteDescription(SessionDescription description) {
    _requireOpen();
    GstWebRTCSessionDescription* parsed = parseDescription(description);
    // Example: the offer numbers Opus 109 while a track is sent with 111; payload becomes 109, the
    // payloader's pt becomes 109 and the codec preferences become opusCaps(109). With no sender
    // nothing changes.
    if (description.type == QLatin1String("offer")) {
        // webrtcbin answers recvonly when the offer numbers Opus differently from our send
        // branch, so the send branch takes over the offered number.
        const auto payload = opusPayloadType(description.sdp);
        std::lock_guard lock(_shared->mutex);
        if (payload && *payload != _shared->payload && _shared->sender) {
            _shared->payload = *payload;
            g_object_set(_shared->payloader, "pt", guint(*payload), nullptr);
            setCaps(G_OBJECT(_shared->sender), "codec-preferences", opusCaps(*payload));
        }
    }
    // Kept so addIceCandidate can find an m-line index from a mid.
    _remoteMids = mediaIds(description.sdp);
    _start();
    const auto future = _request("set-remote-description", nullptr, parsed);
    gst_webrtc_session_description_free(parsed);
    const Reply reply = co_await future;
    if (reply.error) {
        throw RtcError(QStringLiteral("OperationError"), *reply.error);
    }
}

// sdpMLineIndex wins over sdpMid; a mid not found gives -1 and is refused. With remote mids ["0"],
// sdpMid "0" gives index 0 and index 1 is refused; before any remote description, every
// non-negative index passes. isCandidateLine gives the line passed to webrtcbin.
QCoro::Task<> PeerConnection::addIceCandidate(IceCandidate candidate) {
    _requireOpen();
    QString line;
    if (!isCandidateLine(candidate.candidate, &line)) {
        throw RtcError(QStringLiteral("OperationError"),
                       QStringLiteral("Not an ICE candidate: ") + candidate.candidate.left(80));
    }
    int mlineIndex = -1;
    if (candidate.sdpMLineIndex) {
        mlineIndex = *candidate.sdpMLineIndex;
    } else if (candidate.sdpMid) {
        mlineIndex = int(_remoteMids.indexOf(*candidate.sdpMid));
    } else {
        throw RtcError(QStringLiteral("TypeError"),
                       QStringLiteral("A candidate needs sdpMid or sdpMLineIndex"));
    }
    if (mlineIndex < 0 || (!_remoteMids.isEmpty() && mlineIndex >= _remoteMids.size())) {
        throw RtcError(QStringLiteral("OperationError"),
                       QStringLiteral("The candidate names no known m-line"));
    }
    g_signal_emit_by_name(_shared->webrtc, "add-ice-candidate", guint(mlineIndex), line.toUtf8().constData());
    co_return;
}

// Same path as the destructor; afterwards every call that checks _requireOpen throws.
QCoro::Task<> PeerConnection::close() {
    _shutdown();
    co_return;
}

// Marks closed first, so queued work and _requireOpen see it. The pointers are taken under the
// lock so no callback starts new work, but the pipeline is stopped outside it, since going to NULL
// waits for streaming threads that may be waiting on that mutex. Pending requests then fail with
// closed text; the state becomes Closed without calling the handler.
void PeerConnection::_shutdown() {
    if (_closed) {
        return;
    }
    _closed = true;
    _iceState = IceConnectionState::Closed;
    GstElement* pipeline = nullptr;
    GstElement* sink = nullptr;
    GstWebRTCRTPTransceiver* sender = nullptr;
    {
        std::lock_guard lock(_shared->mutex);
        _shared->owner = nullptr;
        pipeline = std::exchange(_shared->pipeline, nullptr);
        sink = std::exchange(_shared->playbackSink, nullptr);
        sender = std::exchange(_shared->sender, nullptr);
        _shared->webrtc = nullptr;
        _shared->probe = nullptr;
        _shared->payloader = nullptr;
    }
    // From this (the Qt) thread only: webrtcbin's own thread would join itself. Pads are left
    // alone; releasing them before negotiation makes this hang.
    if (pipeline) {
        gst_element_set_state(pipeline, GST_STATE_NULL);
        gst_object_unref(pipeline);
    }
    if (sink) {
        gst_object_unref(sink);
    }
    if (sender) {
        gst_object_unref(sender);
    }
    // The list is swapped out first, so a reply arriving later finds no id in _settle.
    const auto pending = std::exchange(_pending, {});
    for (const auto& promise : pending) {
        promise->addResult(Reply{QStringLiteral("The peer connection was closed"), {}});
        promise->finish();
    }
}

// Stored for receive branches made later; a pulsesink already playing is switched in place.
void PeerConnection::_setOutputDevice(const QString& deviceId) {
    std::lock_guard lock(_shared->mutex);
    _shared->outputDevice = deviceId;
    if (_shared->playbackSink) {
        g_object_set(_shared->playbackSink, "device", deviceId.toUtf8().constData(), nullptr);
    }
}

void PeerConnection::_onLocalCandidate(unsigned mlineIndex, const QString& candidate) {
    // Empty candidate text is not forwarded; the mid is added only when the index falls within the
    // local m-lines.
    if (!onicecandidate || candidate.isEmpty()) {
        return;
    }
    IceCandidate event{candidate, std::nullopt, int(mlineIndex)};
    if (int(mlineIndex) < _localMids.size()) {
        event.sdpMid = _localMids.at(mlineIndex);
    }
    onicecandidate(event);
}

void PeerConnection::_onIceState(int state) {
    // Stores the state before calling the handler, so the handler can read it from the connection.
    _iceState = IceConnectionState(state);
    if (oniceconnectionstatechange) {
        oniceconnectionstatechange(_iceState);
    }
}

// Runs on the Qt thread with PCM copied from the appsink, as 16-bit mono at 48 kHz.
void PeerConnection::_onPlayback(const QByteArray& pcm) {
    if (_playbackTap) {
        _playbackTap(pcm);
    }
}

} // namespace tolvane::rtc
