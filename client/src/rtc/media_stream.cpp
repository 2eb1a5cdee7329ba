#include "rtc/media_stream.h"

#include <QUuid>

#include <gst/gst.h>

namespace tolvane::rtc {

namespace {
QString newId() {
    return QUuid::createUuid().toString(QUuid::WithoutBraces);
}
} // namespace

MediaStreamTrack::MediaStreamTrack(GstElement* capture, GstElement* echoProbe)
    : _id(newId())
    , _capture(capture)
    , _probe(echoProbe) {}

MediaStreamTrack::~MediaStreamTrack() {
    stop();
    if (_probe) {
        gst_object_unref(_probe);
    }
}

void MediaStreamTrack::setEnabled(bool enabled) {
    _enabled = enabled;
    if (!_capture) {
        return;
    }
    // A muted volume stage keeps the encoder and RTP running, so the far side hears silence
    // rather than a stalled stream.
    if (GstElement* volume = gst_bin_get_by_name(GST_BIN(_capture), "mute")) {
        g_object_set(volume, "mute", enabled ? FALSE : TRUE, nullptr);
        gst_object_unref(volume);
    }
}

void MediaStreamTrack::stop() {
    if (!_capture) {
        return;
    }
    GstElement* capture = std::exchange(_capture, nullptr);
    // Locked so that the pipeline it may still be part of cannot start it again.
    gst_element_set_locked_state(capture, TRUE);
    gst_element_set_state(capture, GST_STATE_NULL);
    if (GstObject* parent = gst_object_get_parent(GST_OBJECT(capture))) {
        gst_bin_remove(GST_BIN(parent), capture);
        gst_object_unref(parent);
    }
    gst_object_unref(capture);
}

MediaStream::MediaStream(QList<std::shared_ptr<MediaStreamTrack>> tracks)
    : _id(newId())
    , _tracks(std::move(tracks)) {}

QList<std::shared_ptr<MediaStreamTrack>> MediaStream::getAudioTracks() const {
    QList<std::shared_ptr<MediaStreamTrack>> audio;
    for (const auto& track : _tracks) {
        if (track->kind() == QLatin1String("audio")) {
            audio << track;
        }
    }
    return audio;
}

void MediaStream::release() {
    _tracks.clear();
}

} // namespace tolvane::rtc
