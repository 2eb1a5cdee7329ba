#pragma once

#include <QUrl>

#include <functional>

namespace tolvane {

// Hands web addresses to the system's default handler (the browser). Only http and https are
// handed over: an address comes from the server, and the server must not be able to make the
// client launch whatever handler is registered for another scheme.
class UrlOpener {
public:
    // Asks the system to open an address; true when it accepted.
    using SystemHandler = std::function<bool(const QUrl&)>;

    // The desktop's default handler.
    UrlOpener();
    // Another handler (tests).
    explicit UrlOpener(SystemHandler handler);

    [[nodiscard]] static bool isOpenable(const QUrl& url);
    // False for an address that is refused here or by the system.
    [[nodiscard]] bool open(const QUrl& url) const;

private:
    SystemHandler _handler;
};

} // namespace tolvane
