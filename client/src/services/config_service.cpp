/*
 * Keeps the server address preference in the native per-user settings store and always hands back
 * the URL built into this build, writing it over any stored value that differs.
 */
#include "services/config_service.h"

#include <QSettings>

namespace tolvane {
namespace {

const QString serverAddressKey = QStringLiteral("server_address");

} // namespace

ConfigService::ConfigService(QString builtInUrl)
    : _settings(std::make_unique<QSettings>(QSettings::NativeFormat, QSettings::UserScope,
                                            QStringLiteral("Tolvane"), QStringLiteral("Tolvane")))
    , _builtInUrl(std::move(builtInUrl)) {}

ConfigService::~ConfigService() = default;
ConfigService::ConfigService(ConfigService&&) noexcept = default;
ConfigService& ConfigService::operator=(ConfigService&&) noexcept = default;

QString ConfigService::builtInServerUrl() {
    // TOLVANE_SERVER_URL must expand to a string literal for QStringLiteral to accept it.
    return QStringLiteral(TOLVANE_SERVER_URL);
}

QCoro::Task<QString> ConfigService::loadServerAddress() const {
    const QVariant stored = _settings->value(serverAddressKey);
    // The store is written only when the entry is missing or different. sync() flushes it to
    // storage at once.
    if (!stored.isValid() || stored.toString() != _builtInUrl) {
        _settings->setValue(serverAddressKey, _builtInUrl);
        _settings->sync();
    }
    // Nothing is awaited, so the task has finished by the time it returns.
    co_return _builtInUrl;
}

} // namespace tolvane
