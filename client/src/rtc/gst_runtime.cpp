#include "rtc/gst_runtime.h"

#include <gst/gst.h>

#include <mutex>

namespace tolvane::rtc {

void ensureGStreamer() {
    static std::once_flag once;
    std::call_once(once, [] { gst_init(nullptr, nullptr); });
}

} // namespace tolvane::rtc
