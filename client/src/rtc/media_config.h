#pragma once

#include <QByteArray>
#include <QString>

#include <functional>

namespace tolvane::rtc {

// Where call audio comes from and goes to. The application uses the defaults (system microphone and
// output); tests and benchmarks put GStreamer test sources and sinks in their place.
struct MediaConfig {
    // gst-launch description of the capture source, e.g. "audiotestsrc is-live=true freq=440".
    // Empty: the system microphone.
    QString sourceDescription;
    // gst-launch description of the playback sink. Empty: the system output (the selected device).
    QString sinkDescription;
    // When set, received audio is handed over here (48 kHz mono S16LE blocks, on the Qt thread)
    // instead of being played.
    std::function<void(const QByteArray&)> playbackTap;
    // Offer 127.0.0.1 as a local ICE address (loopback-only networks: tests, local demo builds).
    bool addLoopbackAddress = false;
    // Jitter buffer of the received audio in milliseconds; it dominates mouth-to-ear latency. At
    // 20 ms a busy machine already lost whole stretches of audio.
    int latencyMs = 30;
};

} // namespace tolvane::rtc
