/*
 * Implements the media-device side of the rtc layer. getUserMedia builds a capture bin: the
 * configured source, or pulsesrc by default, is converted to 48 kHz mono S16LE and passed through
 * an optional webrtcdsp into a volume element, exposed on a ghost pad named "src". openCapture
 * then opens the bin in a scratch pipeline until audio flows, and leaves it paused behind a probe
 * that drops blocks. The probe's id is stored on the bin under parkingProbeKey, and unparkCapture
 * removes the probe when a connection takes the capture over. enumerateDevices and
 * selectAudioOutput query a GStreamer device monitor, and selectAudioOutput passes a chosen output
 * to every registered connection.
 */
#include "rtc/media_devices.h"

#include "rtc/gst_runtime.h"
#include "rtc/media_stream.h"
#include "rtc/peer_connection.h"
#include "rtc/rtc_error.h"

#include <QAtomicInteger>

#include <atomic>
#include <optional>

#include <gst/gst.h>

namespace tolvane::rtc {
namespace {

constexpr const char* parkingProbeKey = "tolvane-parking-probe";

// How long an opened source may take to deliver its first block before it counts as silent.
constexpr GstClockTime captureStartLimit = 5 * GST_SECOND;

// A constraint missing from the object counts as on; a present value goes through toBool(true), so
// only false turns it off. For example, {} enables all three constraints, while
// {echoCancellation:false} disables only echo cancellation.
bool constraintOn(const QJsonObject& audio, QLatin1StringView key) {
    const auto value = audio.value(key);
    return value.isUndefined() || value.toBool(true);
}

QString defaultSourceDescription() {
    return QStringLiteral("pulsesrc");
}

// The first error the capture chain posted while opening, as readable text, with the browser's
// error name.
RtcError captureError(GstMessage* message) {
    // A null message means the state change failed without posting an error, so a generic
    // NotReadableError is used.
    if (!message) {
        return RtcError(QStringLiteral("NotReadableError"),
                        QStringLiteral("Could not open the audio source"));
    }
    GError* error = nullptr;
    gchar* debug = nullptr;
    // The message is consumed: its error and debug strings are freed, and the message is unreffed
    // below.
    gst_message_parse_error(message, &error, &debug);
    QString text = QString::fromUtf8(error->message);
    const bool refused =
        error->domain == GST_RESOURCE_ERROR && (error->code == GST_RESOURCE_ERROR_NOT_AUTHORIZED ||
                                                text.contains(QLatin1String("denied"), Qt::CaseInsensitive));
    g_error_free(error);
    g_free(debug);
    gst_message_unref(message);
    if (refused) {
        return RtcError(QStringLiteral("NotAllowedError"), QStringLiteral("Permission denied: ") + text);
    }
    return RtcError(QStringLiteral("NotReadableError"), text);
}

QString stringProperty(GstDevice* device, const char* name) {
    // Only devices whose class declares the property are read; any other device gives an empty
    // string.
    if (!g_object_class_find_property(G_OBJECT_GET_CLASS(device), name)) {
        return {};
    }
    gchar* value = nullptr;
    g_object_get(device, name, &value, nullptr);
    QString text = QString::fromUtf8(value);
    g_free(value);
    return text;
}

QList<MediaDeviceInfo> listDevices() {
    QList<MediaDeviceInfo> devices;
    GstDeviceMonitor* monitor = gst_device_monitor_new();
    gst_device_monitor_add_filter(monitor, "Audio/Source", nullptr);
    gst_device_monitor_add_filter(monitor, "Audio/Sink", nullptr);
    // If the monitor cannot start, the list is empty.
    if (gst_device_monitor_start(monitor)) {
        GList* list = gst_device_monitor_get_devices(monitor);
        for (GList* item = list; item; item = item->next) {
            auto* device = GST_DEVICE(item->data);
            const bool output = gst_device_has_classes(device, "Audio/Sink");
            gchar* name = gst_device_get_display_name(device);
            // The internal name is preferred as the id, with the display name as the fallback.
            QString id = stringProperty(device, "internal-name");
            if (id.isEmpty()) {
                id = QString::fromUtf8(name);
            }
            devices.append(
                {id, QString::fromUtf8(name), output ? QString(audioOutputKind) : QString(audioInputKind)});
            g_free(name);
        }
        g_list_free_full(list, gst_object_unref);
        gst_device_monitor_stop(monitor);
    }
    gst_object_unref(monitor);
    return devices;
}

// Plays the capture chain into a scratch pipeline until its first block of audio arrives or it
// posts an error; the chain is taken out again, paused with the device open.
std::optional<RtcError> openCapture(GstElement* capture) {
    GstElement* trial = gst_pipeline_new(nullptr);
    GstClock* clock = gst_system_clock_obtain();
    gst_pipeline_use_clock(GST_PIPELINE(trial), clock);
    gst_object_unref(clock);
    GstElement* sink = gst_element_factory_make("fakesink", nullptr);
    // With async off, the sink does not hold the change to PLAYING until a buffer arrives, so the
    // bus wait below decides when audio has started.
    g_object_set(sink, "sync", FALSE, "async", FALSE, nullptr);
    // The scratch bin gets its own reference to the capture, which the removal below drops, so the
    // caller's reference survives.
    gst_bin_add_many(GST_BIN(trial), GST_ELEMENT(gst_object_ref(capture)), sink, nullptr);
    gst_element_link(capture, sink);

    // The first block is announced on the bus, so the wait below ends on it or on an error,
    // whichever comes first. Blocks are dropped right at the capture's output until a connection
    // takes the capture over: the streaming thread then never pushes into the scratch pipeline
    // while it is torn down (a push that met the flushing sink stopped the source for good), and
    // audio from before the call is not sent.
    struct Watch {
        GstBus* bus;
        std::atomic_bool flowing = false;
    };
    // The watch holds its own bus reference, released together with the watch when the probe is
    // removed.
    auto* watch = new Watch{gst_pipeline_get_bus(GST_PIPELINE(trial))};
    GstPad* out = gst_element_get_static_pad(capture, "src");
    const gulong probeId = gst_pad_add_probe(
        out, GST_PAD_PROBE_TYPE_BUFFER,
        [](GstPad* pad, GstPadProbeInfo*, gpointer data) {
            auto* w = static_cast<Watch*>(data);
            // The exchange lets only the first block post the message, however many blocks follow.
            if (!w->flowing.exchange(true)) {
                gst_bus_post(w->bus, gst_message_new_application(GST_OBJECT(pad),
                                                                 gst_structure_new_empty("first-block")));
            }
            return GST_PAD_PROBE_DROP;
        },
        watch,
        [](gpointer data) {
            auto* w = static_cast<Watch*>(data);
            gst_object_unref(w->bus);
            delete w;
        });

    std::optional<RtcError> failure;
    GstBus* bus = gst_pipeline_get_bus(GST_PIPELINE(trial));
    if (gst_element_set_state(trial, GST_STATE_PLAYING) == GST_STATE_CHANGE_FAILURE) {
        failure = captureError(gst_bus_pop_filtered(bus, GST_MESSAGE_ERROR));
    }
    // Blocks may already be flowing once PLAYING is reached; in that case the wait is skipped.
    if (!failure && !watch->flowing) {
        GstMessage* message = gst_bus_timed_pop_filtered(
            bus, captureStartLimit, GstMessageType(GST_MESSAGE_ERROR | GST_MESSAGE_APPLICATION));
        if (message && GST_MESSAGE_TYPE(message) == GST_MESSAGE_ERROR) {
            failure = captureError(message);
        } else if (message) {
            gst_message_unref(message);
        }
    }
    // flowing is read once here, so the checks below all use the same value.
    const bool flowing = watch->flowing;
    if (!failure && !flowing) {
        failure = RtcError(QStringLiteral("NotReadableError"),
                           QStringLiteral("The audio source delivers no audio"));
    }
    if (failure) {
        gst_pad_remove_probe(out, probeId);
    } else {
        g_object_set_data(G_OBJECT(capture), parkingProbeKey, GUINT_TO_POINTER(probeId));
    }
    gst_object_unref(out);
    if (failure) {
        gst_element_set_state(trial, GST_STATE_NULL);
    } else {
        // The capture is paused and locked before the scratch pipeline goes to NULL, so it keeps
        // the device open instead of being shut down with the pipeline; it is unlocked only after
        // it has been removed.
        gst_element_set_state(capture, GST_STATE_PAUSED);
        gst_element_set_locked_state(capture, TRUE);
        gst_element_set_state(trial, GST_STATE_NULL);
        gst_element_unlink(capture, sink);
        gst_bin_remove(GST_BIN(trial), capture);
        gst_element_set_locked_state(capture, FALSE);
    }
    if (failure) {
        // On failure the capture is removed only after the pipeline has reached NULL, so it leaves
        // the pipeline closed.
        gst_bin_remove(GST_BIN(trial), capture);
    }
    gst_object_unref(bus);
    gst_object_unref(trial);
    return failure;
}

} // namespace

MediaDevices::MediaDevices(MediaConfig config, QObject* parent)
    : QObject(parent)
    , _config(std::move(config)) {
    // GStreamer is initialised before any element or device monitor is created.
    ensureGStreamer();
}

QCoro::Task<std::shared_ptr<MediaStream>> MediaDevices::getUserMedia(QJsonObject constraints) {
    const auto audioValue = constraints.value(QLatin1String("audio"));
    // {audio:true} is accepted; its boolean becomes an empty object, so every constraint is on.
    if (!audioValue.isObject() && !audioValue.toBool(false)) {
        throw RtcError(QStringLiteral("TypeError"), QStringLiteral("No audio requested"));
    }
    if (constraints.value(QLatin1String("video")).toBool(false)) {
        throw RtcError(QStringLiteral("NotFoundError"), QStringLiteral("No video device"));
    }
    const auto audio = audioValue.toObject();
    const bool echoCancellation = constraintOn(audio, QLatin1String("echoCancellation"));
    const bool noiseSuppression = constraintOn(audio, QLatin1String("noiseSuppression"));
    const bool gainControl = constraintOn(audio, QLatin1String("autoGainControl"));

    // The counter is shared by all instances and threads, so each capture bin and its echo probe
    // get unique names.
    static QAtomicInteger<quint64> counter;
    const quint64 number = ++counter;

    const QString source =
        _config.sourceDescription.isEmpty() ? defaultSourceDescription() : _config.sourceDescription;
    GError* error = nullptr;
    GstElement* sourceBin = gst_parse_bin_from_description(source.toUtf8().constData(), TRUE, &error);
    if (!sourceBin) {
        const QString text = error ? QString::fromUtf8(error->message) : QStringLiteral("Bad audio source");
        g_clear_error(&error);
        throw RtcError(QStringLiteral("NotFoundError"), text);
    }
    // The error is cleared even on success, since parsing may set one without failing.
    g_clear_error(&error);

    GstElement* capture = gst_bin_new(QStringLiteral("capture%1").arg(number).toUtf8().constData());
    GstElement* convert = gst_element_factory_make("audioconvert", nullptr);
    GstElement* resample = gst_element_factory_make("audioresample", nullptr);
    GstElement* caps = gst_element_factory_make("capsfilter", nullptr);
    GstCaps* rawCaps = gst_caps_from_string("audio/x-raw,format=S16LE,rate=48000,channels=1");
    g_object_set(caps, "caps", rawCaps, nullptr);
    gst_caps_unref(rawCaps);
    GstElement* volume = gst_element_factory_make("volume", "mute");
    gst_bin_add_many(GST_BIN(capture), sourceBin, convert, resample, caps, volume, nullptr);
    // The volume element is linked below, after the optional DSP element.
    gst_element_link_many(sourceBin, convert, resample, caps, nullptr);

    GstElement* probe = nullptr;
    GstElement* last = caps;
    if (echoCancellation || noiseSuppression || gainControl) {
        GstElement* dsp = gst_element_factory_make("webrtcdsp", nullptr);
        g_object_set(dsp, "echo-cancel", echoCancellation, "noise-suppression", noiseSuppression,
                     "gain-control", gainControl, nullptr);
        if (echoCancellation) {
            // The canceller finds its probe (which sits just before the speaker) by name, and the
            // probe has to exist before the canceller starts.
            const QByteArray probeName = QStringLiteral("tolvane-echo-%1").arg(number).toUtf8();
            probe = gst_element_factory_make("webrtcechoprobe", probeName.constData());
            // The probe is not added to the capture bin; sinking its floating reference makes this
            // code its owner until the track takes it or the failure path drops it.
            gst_object_ref_sink(probe);
            g_object_set(dsp, "probe", probeName.constData(), nullptr);
        }
        gst_bin_add(GST_BIN(capture), dsp);
        gst_element_link(last, dsp);
        last = dsp;
    }
    gst_element_link(last, volume);
    GstPad* out = gst_element_get_static_pad(volume, "src");
    // The ghost pad makes the bin act as a source; openCapture and unparkCapture both look it up
    // as "src".
    gst_element_add_pad(capture, gst_ghost_pad_new("src", out));
    gst_object_unref(out);
    // Sinking the floating reference gives this function ownership, which openCapture's scratch
    // bin must not take over.
    gst_object_ref_sink(capture);

    // Open the device now, as a browser does, and see audio come out of it: some sources only
    // fail once they stream. The capture then waits, paused and still holding the device, for the
    // connection that sends it.
    if (auto failure = openCapture(capture)) {
        // On failure both references this function holds are released before the RtcError is
        // thrown.
        gst_object_unref(capture);
        if (probe) {
            gst_object_unref(probe);
        }
        throw *failure;
    }

    auto track = std::make_shared<MediaStreamTrack>(capture, probe);
    co_return std::make_shared<MediaStream>(QList<std::shared_ptr<MediaStreamTrack>>{track});
}

void unparkCapture(GstElement* capture) {
    // Stealing the data also clears it, so a second call, or a call on a capture that was never
    // parked, finds 0 and does nothing.
    const auto probeId = gulong(GPOINTER_TO_UINT(g_object_steal_data(G_OBJECT(capture), parkingProbeKey)));
    if (probeId == 0) {
        return;
    }
    GstPad* out = gst_element_get_static_pad(capture, "src");
    gst_pad_remove_probe(out, probeId);
    gst_object_unref(out);
}

QCoro::Task<QList<MediaDeviceInfo>> MediaDevices::enumerateDevices() {
    co_return listDevices();
}

QCoro::Task<MediaDeviceInfo> MediaDevices::selectAudioOutput(QJsonObject options) {
    const QString deviceId = options.value(QLatin1String("deviceId")).toString();
    for (const auto& device : listDevices()) {
        // Only output devices match, so an input with the same id is not selected.
        if (device.kind == audioOutputKind && device.deviceId == deviceId) {
            _output = deviceId;
            // Entries that have become null are dropped before the output is passed on, and again
            // whenever a connection registers.
            _connections.removeAll(nullptr);
            for (const auto& connection : std::as_const(_connections)) {
                connection->_setOutputDevice(deviceId);
            }
            co_return device;
        }
    }
    // A missing deviceId reads as an empty string; if no output matches, NotFoundError is thrown
    // and the current output stays as it was.
    throw RtcError(QStringLiteral("NotFoundError"), QStringLiteral("No audio output with id ") + deviceId);
}

void MediaDevices::_register(PeerConnection* connection) {
    _connections.removeAll(nullptr);
    _connections.append(connection);
}

} // namespace tolvane::rtc
