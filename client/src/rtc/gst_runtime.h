#pragma once

namespace tolvane::rtc {

// Initialises GStreamer once per process; every entry point of this layer calls it first.
void ensureGStreamer();

// Makes the process's DTLS certificate on a worker thread, once. Every connection of the process
// shares it; without this the first call spends a few hundred milliseconds of key generation in
// the middle of its set-up. A connection created before it is done waits for the same result.
void prepareDtlsCertificate();

} // namespace tolvane::rtc
