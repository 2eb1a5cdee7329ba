#pragma once

#include <QCoroTask>
#include <QString>

#include <optional>
#include <stdexcept>

namespace tolvane {

// A failure of the platform's credential store other than a missing entry.
class SecureStoreError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Text values under keys in the platform's secure credential store (Secret Service, Credential
// Manager). Never falls back to storing in clear. Operations keep no reference to the store after
// they start, so the store may be destroyed while one is still running.
class SecureStore {
public:
    explicit SecureStore(QString serviceName = QStringLiteral("Tolvane"));

    [[nodiscard]] const QString& serviceName() const { return _serviceName; }

    // nullopt when there is no entry under the key.
    [[nodiscard]] QCoro::Task<std::optional<QString>> read(QString key) const;
    [[nodiscard]] QCoro::Task<> write(QString key, QString value) const;
    // Removing an entry that does not exist is not an error.
    [[nodiscard]] QCoro::Task<> remove(QString key) const;

private:
    QString _serviceName;
};

} // namespace tolvane
