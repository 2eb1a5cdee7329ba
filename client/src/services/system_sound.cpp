#include "services/system_sound.h"

#include <QCoro/QCoroFuture>
#include <QFuture>
#include <QPromise>

#include <canberra.h>

#include <thread>

namespace tolvane {
namespace {

constexpr const char* incomingCallEvent = "phone-incoming-call";
constexpr const char* fallbackEvent = "bell";
constexpr const char* incomingCallDescription = "Incoming call";

std::shared_ptr<ca_context> createContext() {
    ca_context* context = nullptr;
    if (ca_context_create(&context) != CA_SUCCESS) {
        return {};
    }
    return {context, [](ca_context* c) {
                ca_context_destroy(c);
            }};
}

void play(ca_context* context) {
    if (ca_context_play(context, 0, CA_PROP_EVENT_ID, incomingCallEvent, CA_PROP_EVENT_DESCRIPTION,
                        incomingCallDescription, nullptr) != CA_SUCCESS) {
        ca_context_play(context, 0, CA_PROP_EVENT_ID, fallbackEvent, CA_PROP_EVENT_DESCRIPTION,
                        incomingCallDescription, nullptr);
    }
}

} // namespace

SystemSound::SystemSound()
    : _context(createContext()) {}

QCoro::Task<> SystemSound::playIncomingCall() {
    if (!_context) {
        co_return;
    }
    // Opening the sound server connection and loading the sample can block, so the request runs
    // off the event loop; libcanberra contexts may be used from any thread.
    auto promise = std::make_shared<QPromise<void>>();
    promise->start();
    const QFuture<void> done = promise->future();
    std::thread([context = _context, promise] {
        play(context.get());
        promise->finish();
    }).detach();
    co_await done;
}

} // namespace tolvane
