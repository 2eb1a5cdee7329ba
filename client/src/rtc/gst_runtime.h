#pragma once

namespace tolvane::rtc {

// Initialises GStreamer once per process; every entry point of this layer calls it first.
void ensureGStreamer();

} // namespace tolvane::rtc
