/*
 * Awaits a task and logs whatever it throws, with the text of a std::exception, so no failure
 * reaches the caller.
 */
#include "app/detached_task.h"

#include <QLoggingCategory>

#include <exception>

Q_DECLARE_LOGGING_CATEGORY(lcController)

namespace tolvane {

QCoro::Task<> dropFailure(QCoro::Task<> task) {
    try {
        co_await std::move(task);
    } catch (const std::exception& e) {
        qCDebug(lcController) << "operation failed:" << e.what();
    } catch (...) {
        qCDebug(lcController) << "operation failed";
    }
}

} // namespace tolvane
