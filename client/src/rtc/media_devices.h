#pragma once

#include "rtc/media_config.h"
#include "rtc/rtc_types.h"

#include <QJsonObject>
#include <QList>
#include <QObject>
#include <QPointer>

#include <QCoro/QCoroTask>

#include <memory>

using GstElement = struct _GstElement;

namespace tolvane::rtc {

class MediaStream;
class PeerConnection;

// The process's audio devices: capture for calls, the list of devices, and the output that call
// playback goes to.
class MediaDevices : public QObject {
    Q_OBJECT
public:
    explicit MediaDevices(MediaConfig config = {}, QObject* parent = nullptr);

    [[nodiscard]] const MediaConfig& config() const { return _config; }

    // Constraints as in a browser: {"audio": true | {echoCancellation, noiseSuppression,
    // autoGainControl}, "video": false}. The capture is opened before this completes; a device that
    // cannot be opened fails it (text with "Permission" when access was refused).
    QCoro::Task<std::shared_ptr<MediaStream>> getUserMedia(QJsonObject constraints);
    QCoro::Task<QList<MediaDeviceInfo>> enumerateDevices();
    // Moves playback of every running connection, and of later ones, to that output device.
    QCoro::Task<MediaDeviceInfo> selectAudioOutput(QJsonObject options);

    // The output chosen last; empty for the system default.
    [[nodiscard]] const QString& _outputDevice() const { return _output; }
    void _register(PeerConnection* connection);

private:
    MediaConfig _config;
    QString _output;
    QList<QPointer<PeerConnection>> _connections;
};

// An opened capture drops its audio until it is linked into a connection; this lets it through.
void unparkCapture(GstElement* capture);

} // namespace tolvane::rtc
