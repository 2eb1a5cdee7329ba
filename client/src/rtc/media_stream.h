#pragma once

#include <QList>
#include <QString>

#include <memory>

using GstElement = struct _GstElement;

namespace tolvane::rtc {

// One captured audio track: the capture chain (source, conversion, audio processing, mute stage)
// held as one GStreamer bin until the track is stopped.
class MediaStreamTrack {
public:
    // Takes ownership of the bin (and of the echo probe that its processing listens to, if any).
    MediaStreamTrack(GstElement* capture, GstElement* echoProbe);
    ~MediaStreamTrack();
    MediaStreamTrack(const MediaStreamTrack&) = delete;
    MediaStreamTrack& operator=(const MediaStreamTrack&) = delete;

    [[nodiscard]] QString kind() const { return QStringLiteral("audio"); }
    [[nodiscard]] const QString& id() const { return _id; }
    [[nodiscard]] bool enabled() const { return _enabled; }
    // false sends silence while the stream keeps flowing.
    void setEnabled(bool enabled);
    // Releases the capture device at once; the track stays ended.
    void stop();
    [[nodiscard]] bool ended() const { return _capture == nullptr; }

    // For the peer connection that sends this track.
    [[nodiscard]] GstElement* _captureElement() const { return _capture; }
    [[nodiscard]] GstElement* _echoProbe() const { return _probe; }

private:
    QString _id;
    GstElement* _capture = nullptr;
    GstElement* _probe = nullptr;
    bool _enabled = true;
};

class MediaStream {
public:
    explicit MediaStream(QList<std::shared_ptr<MediaStreamTrack>> tracks);

    [[nodiscard]] const QString& id() const { return _id; }
    [[nodiscard]] QList<std::shared_ptr<MediaStreamTrack>> getTracks() const { return _tracks; }
    [[nodiscard]] QList<std::shared_ptr<MediaStreamTrack>> getAudioTracks() const;
    // Drops the stream's hold on its tracks; a track nobody else holds is stopped and freed.
    void release();

private:
    QString _id;
    QList<std::shared_ptr<MediaStreamTrack>> _tracks;
};

} // namespace tolvane::rtc
