#pragma once

#include <QCoro/QCoroTask>

namespace tolvane {

// Runs a task whose failure has nobody to go to (started without waiting, or awaited by QML, which
// reads the controller's state instead of results) and ends the failure here.
QCoro::Task<> dropFailure(QCoro::Task<> task);

} // namespace tolvane
