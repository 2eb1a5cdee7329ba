#pragma once

#include <QCoro/QCoroTask>
#include <QString>

#include <memory>

class QSettings;

namespace tolvane {

// The one preference of the application: the server address, rewritten with the built-in URL at
// every start so an address stored earlier is never used.
class ConfigService {
public:
    explicit ConfigService(QString builtInUrl = builtInServerUrl());
    ~ConfigService();
    ConfigService(ConfigService&&) noexcept;
    ConfigService& operator=(ConfigService&&) noexcept;

    // The URL compiled into this build (https; http only for a loopback host).
    [[nodiscard]] static QString builtInServerUrl();

    QCoro::Task<QString> loadServerAddress() const;

private:
    std::unique_ptr<QSettings> _settings; // the preference store, opened once
    QString _builtInUrl;
};

} // namespace tolvane
