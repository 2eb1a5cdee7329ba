#include "rtc/gst_runtime.h"

#include <QThreadPool>

#include <gst/gst.h>

#include <mutex>

namespace tolvane::rtc {

void ensureGStreamer() {
    static std::once_flag once;
    std::call_once(once, [] { gst_init(nullptr, nullptr); });
}

void prepareDtlsCertificate() {
    static std::once_flag once;
    std::call_once(once, [] {
        // The global pool is drained before the application object goes away.
        QThreadPool::globalInstance()->start([] {
            ensureGStreamer();
            // The first DTLS decoder of a process generates the shared certificate.
            if (GstElement* dtls = gst_element_factory_make("dtlsdec", nullptr)) {
                gst_object_unref(gst_object_ref_sink(dtls));
            }
        });
    });
}

} // namespace tolvane::rtc
