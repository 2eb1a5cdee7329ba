#include "services/system_sound.h"

#include <QCoro/QCoroFuture>
#include <QFuture>
#include <QPromise>

#include <canberra.h>

#include <memory>
#include <thread>

namespace tolvane {
namespace {

constexpr const char* incomingCallEvent = "phone-incoming-call";
constexpr const char* fallbackEvent = "bell";
constexpr const char* incomingCallDescription = "Incoming call";

// One context for the whole run, never destroyed: a sound may still be playing from it at any time,
// and the sound server's callbacks must not find it gone.
ca_context* soundContext() {
    static ca_context* const context = [] {
        ca_context* created = nullptr;
        return ca_context_create(&created) == CA_SUCCESS ? created : nullptr;
    }();
    return context;
}

void play(ca_context* context) {
    if (ca_context_play(context, 0, CA_PROP_EVENT_ID, incomingCallEvent, CA_PROP_EVENT_DESCRIPTION,
                        incomingCallDescription, nullptr) != CA_SUCCESS) {
        ca_context_play(context, 0, CA_PROP_EVENT_ID, fallbackEvent, CA_PROP_EVENT_DESCRIPTION,
                        incomingCallDescription, nullptr);
    }
}

} // namespace

QCoro::Task<> SystemSound::playIncomingCall() {
    ca_context* context = soundContext();
    if (!context) {
        co_return;
    }
    // Reaching the sound server and loading the sample can block, so the request runs off the event
    // loop; libcanberra contexts may be used from any thread.
    auto promise = std::make_shared<QPromise<void>>();
    promise->start();
    const QFuture<void> done = promise->future();
    std::thread([context, promise] {
        play(context);
        promise->finish();
    }).detach();
    co_await done;
}

} // namespace tolvane
