#pragma once

#include <QCoro/QCoroTask>

namespace tolvane {

// The platform's alert sounds (the freedesktop sound theme through libcanberra on Linux).
class SystemSound {
public:
    // Asks for the incoming-call sound once (the plain bell when the theme has none) and completes
    // when the request has been handed over; the sound itself plays on. A missing sound system is
    // not an error: there is nothing to show for it.
    QCoro::Task<> playIncomingCall();
};

} // namespace tolvane
