#pragma once

#include "tone_meter.h"

#include <QString>

using GstElement = struct _GstElement;

// The PulseAudio daemon of the test environment (null sinks spk_a "Speakers_A", spk_b "Speakers_B").
namespace pulse {

// Recording streams open on the daemon: how many captures hold a device.
[[nodiscard]] int sourceOutputCount();

} // namespace pulse

// Records what a sink plays (through its monitor) and measures it.
class SinkMonitor {
public:
    explicit SinkMonitor(const QString& sinkName);
    ~SinkMonitor();
    SinkMonitor(const SinkMonitor&) = delete;
    SinkMonitor& operator=(const SinkMonitor&) = delete;

    ToneMeter meter{{440.0, 880.0}};

private:
    GstElement* _pipeline = nullptr;
};
