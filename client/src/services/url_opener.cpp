#include "services/url_opener.h"

#include <QDesktopServices>

namespace tolvane {

UrlOpener::UrlOpener()
    : _handler([](const QUrl& url) { return QDesktopServices::openUrl(url); }) {}

UrlOpener::UrlOpener(SystemHandler handler)
    : _handler(std::move(handler)) {}

bool UrlOpener::isOpenable(const QUrl& url) {
    // QUrl keeps schemes in lower case.
    return url.isValid() && !url.host().isEmpty() &&
           (url.scheme() == QLatin1StringView("http") || url.scheme() == QLatin1StringView("https"));
}

bool UrlOpener::open(const QUrl& url) const {
    return isOpenable(url) && _handler(url);
}

} // namespace tolvane
