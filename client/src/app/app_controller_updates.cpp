// Updates: asking the server for a newer release and handing its download to the system.
#include "app/app_controller.h"

#include "models/json.h"
#include "services/url_opener.h"

#include <QPointer>
#include <QUrl>

namespace tolvane {

namespace {

namespace descriptorKeys {
const auto version = QLatin1StringView("version");
const auto windows = QLatin1StringView("windows");
const auto url = QLatin1StringView("url");
const auto sha256 = QLatin1StringView("sha256");
const auto size = QLatin1StringView("size");
} // namespace descriptorKeys

enum class Finding { none, keep, found };

struct Reading {
    Finding finding;
    std::optional<AppUpdate> update;
};

// Reads the update descriptor of /api/updates/latest. A value of the wrong type or an address
// that does not parse is malformed data.
Reading readDescriptor(const QJsonObject& descriptor, const QString& serverUrl) {
    const std::optional<QString> version = json::optionalString(descriptor, descriptorKeys::version);
    if (!version || !isVersionNewer(*version)) {
        return {Finding::none, std::nullopt};
    }
    const std::optional<QJsonObject> windows = json::optionalObject(descriptor, descriptorKeys::windows);
    if (!windows) {
        return {Finding::keep, std::nullopt};
    }
    const std::optional<QString> address = json::optionalString(*windows, descriptorKeys::url);
    if (!address) {
        return {Finding::keep, std::nullopt};
    }
    const QUrl url(*address, QUrl::StrictMode);
    if (!url.isValid()) {
        throw MalformedDataError("update descriptor: \"url\" is not a URL");
    }
    // Checked for their types only; the system's download is not verified against them.
    [[maybe_unused]] const auto digest = json::optionalString(*windows, descriptorKeys::sha256);
    [[maybe_unused]] const auto size = json::optionalInteger(*windows, descriptorKeys::size);

    // An address without a scheme is relative to the server; one with a scheme is kept as it is.
    const QString resolved =
        url.scheme().isEmpty() ? QUrl(serverUrl).resolved(url).toString(QUrl::FullyEncoded) : *address;
    return {Finding::found, AppUpdate{*version, resolved}};
}

// The dialog waits for an answer, so a failure to ask is an answer too: not opened.
QCoro::Task<bool> falseOnFailure(QCoro::Task<bool> asking) {
    try {
        co_return co_await std::move(asking);
    } catch (...) {
        co_return false;
    }
}

QCoro::Task<bool> notOpened() {
    co_return false;
}

} // namespace

QCoro::Task<std::optional<AppUpdate>> AppController::checkForUpdates() {
    if (_checkingForUpdates) {
        co_return _update;
    }
    const QPointer<AppController> self(this);
    const auto api = _requireApi();

    _checkingForUpdates = true;
    _notify();

    std::optional<AppUpdate> result;
    try {
        const QJsonObject descriptor = co_await api->latestUpdate();
        if (!self) {
            co_return std::nullopt;
        }
        Reading reading = readDescriptor(descriptor, _serverUrl);
        if (reading.finding == Finding::none) {
            _update.reset();
        } else if (reading.finding == Finding::found) {
            _update = reading.update;
        }
        result = std::move(reading.update);
    } catch (const ApiException&) {
        // Reported like "nothing newer"; the update found earlier stays.
        if (!self) {
            co_return std::nullopt;
        }
    } catch (...) {
        if (self) {
            _checkingForUpdates = false;
            _notify();
        }
        throw;
    }

    _checkingForUpdates = false;
    _notify();
    co_return result;
}

QCoro::Task<bool> AppController::downloadUpdate(AppUpdate update) {
    const UrlOpener opener = _options.openUrl ? UrlOpener(_options.openUrl) : UrlOpener();
    co_return opener.open(QUrl(update.url, QUrl::StrictMode));
}

QCoro::QmlTask AppController::checkForUpdatesQml() {
    return checkForUpdates().then([](std::optional<AppUpdate> update) -> QVariant {
        return update ? QVariant::fromValue(*update) : QVariant::fromValue(nullptr);
    });
}

QCoro::QmlTask AppController::downloadUpdateQml(const QVariant& update) {
    if (update.metaType() != QMetaType::fromType<AppUpdate>()) {
        return notOpened();
    }
    return falseOnFailure(downloadUpdate(update.value<AppUpdate>()));
}

} // namespace tolvane
