#include "services/foreground_service.h"

namespace tolvane {

namespace {

std::unique_ptr<TaskHandler>& installedHandler() {
    static std::unique_ptr<TaskHandler> handler;
    return handler;
}

} // namespace

void TolvaneTaskHandler::onStart(QDateTime /*timestamp*/, TaskStarter /*starter*/) {}

void TolvaneTaskHandler::onRepeatEvent(QDateTime /*timestamp*/) {}

void TolvaneTaskHandler::onDestroy(QDateTime /*timestamp*/, bool /*isTimeout*/) {}

void setTaskHandler(std::unique_ptr<TaskHandler> handler) {
    installedHandler() = std::move(handler);
}

void tolvaneServiceCallback() {
    setTaskHandler(std::make_unique<TolvaneTaskHandler>());
}

void initCommunicationPort() {
    // The desktop has no background context to talk to.
}

} // namespace tolvane
