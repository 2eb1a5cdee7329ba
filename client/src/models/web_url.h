#pragma once

#include <QUrl>

namespace tolvane {

// An absolute http or https address with a host: the only kind we send requests to or hand to the
// system's browser (QUrl keeps schemes in lower case).
[[nodiscard]] inline bool isWebUrl(const QUrl& url) {
    return url.isValid() && !url.host().isEmpty() &&
           (url.scheme() == QLatin1StringView("http") || url.scheme() == QLatin1StringView("https"));
}

} // namespace tolvane
