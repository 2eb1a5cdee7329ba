#pragma once

#include <QDateTime>
#include <QVariant>

#include <memory>

// The pieces a background keep-alive task needs on mobile builds: the task handler, the entry point
// its background context starts, and the communication port to the interface. On the desktop
// nothing starts the task, so none of this has a visible effect.
namespace tolvane {

enum class TaskStarter { developer, system };

// The facility's task handler with its default reactions, which do nothing.
class TaskHandler {
public:
    virtual ~TaskHandler() = default;
    virtual void onStart(QDateTime timestamp, TaskStarter starter) = 0;
    virtual void onRepeatEvent(QDateTime timestamp) = 0;
    virtual void onDestroy(QDateTime timestamp, bool isTimeout) = 0;
    virtual void onReceiveData(const QVariant& /*data*/) {}
    virtual void onNotificationPressed() {}
    virtual void onNotificationButtonPressed(const QString& /*id*/) {}
    virtual void onNotificationDismissed() {}
};

class TolvaneTaskHandler : public TaskHandler {
public:
    void onStart(QDateTime timestamp, TaskStarter starter) override;
    void onRepeatEvent(QDateTime timestamp) override;
    void onDestroy(QDateTime timestamp, bool isTimeout) override;
};

// Installs the handler of the background context this process runs as.
void setTaskHandler(std::unique_ptr<TaskHandler> handler);

// Entry point of the background context: installs a new TolvaneTaskHandler.
void tolvaneServiceCallback();

// Opens the port through which a running task could send data to the interface. No data callback
// is registered, so whatever arrives is dropped.
void initCommunicationPort();

} // namespace tolvane
