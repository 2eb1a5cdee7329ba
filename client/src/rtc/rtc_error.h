#pragma once

#include <QString>

#include <stdexcept>

namespace tolvane::rtc {

// Failure of a media operation. The name follows the DOMException names a browser would use
// ("NotAllowedError", "NotFoundError", "NotReadableError", "InvalidStateError", "OperationError",
// "TypeError", "AbortError"); what() carries a readable message.
class RtcError : public std::runtime_error {
public:
    RtcError(QString name, const QString& message)
        : std::runtime_error(message.toStdString())
        , _name(std::move(name)) {}
    [[nodiscard]] const QString& name() const { return _name; }
    [[nodiscard]] QString message() const { return QString::fromStdString(what()); }

private:
    QString _name;
};

} // namespace tolvane::rtc
