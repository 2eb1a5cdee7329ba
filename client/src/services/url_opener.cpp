/*
 * Refuses any address isWebUrl rejects before a handler is asked, so the desktop handler and an
 * injected test handler see the same filtered addresses.
 */
#include "services/url_opener.h"

#include <QDesktopServices>

#include "models/web_url.h"

namespace tolvane {

UrlOpener::UrlOpener()
    : _handler([](const QUrl& url) { return QDesktopServices::openUrl(url); }) {}

UrlOpener::UrlOpener(SystemHandler handler)
    : _handler(std::move(handler)) {}

bool UrlOpener::isOpenable(const QUrl& url) {
    return isWebUrl(url);
}

bool UrlOpener::open(const QUrl& url) const {
    return isOpenable(url) && _handler(url);
}

} // namespace tolvane
