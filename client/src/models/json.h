#pragma once

#include <QByteArray>
#include <QJsonArray>
#include <QJsonObject>
#include <QJsonValue>
#include <QString>

#include <optional>
#include <stdexcept>

namespace tolvane {

// Data from the server that lacks a required member, has a member of the wrong JSON type, or holds
// a date-time or URL that does not parse. Never turned into a user-facing message.
class MalformedDataError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// The one place where JSON from the outside is decoded and its members are read with their exact
// types. Absent members and members holding null are treated alike.
namespace json {

enum class ParseFailure { InvalidUtf8, NotJson };

struct Parsed {
    std::optional<QJsonValue> value;
    std::optional<ParseFailure> failure;
};

// Decodes UTF-8 JSON text of any top-level kind. Numbers written with a fraction or an exponent
// stay non-integers even when their value is whole (5.0 is not an integer), which Qt's own parser
// would otherwise erase.
[[nodiscard]] Parsed parse(const QByteArray& utf8);

// A JSON number written without fraction or exponent that fits a 64-bit signed integer.
[[nodiscard]] bool isInteger(const QJsonValue& value);

[[nodiscard]] QString requireString(const QJsonObject& object, QLatin1StringView key);
[[nodiscard]] qint64 requireInteger(const QJsonObject& object, QLatin1StringView key);
[[nodiscard]] QJsonObject requireObject(const QJsonObject& object, QLatin1StringView key);
[[nodiscard]] QJsonArray requireArray(const QJsonObject& object, QLatin1StringView key);

// Absent or null gives nullopt; a present value of another type is still malformed.
[[nodiscard]] std::optional<QString> optionalString(const QJsonObject& object, QLatin1StringView key);
[[nodiscard]] std::optional<qint64> optionalInteger(const QJsonObject& object, QLatin1StringView key);
[[nodiscard]] std::optional<QJsonObject> optionalObject(const QJsonObject& object, QLatin1StringView key);

// An array element or top-level value that must be an object.
[[nodiscard]] QJsonObject asObject(const QJsonValue& value, QLatin1StringView what);

// Compact UTF-8 text of an object, as sent on the wire.
[[nodiscard]] QByteArray compact(const QJsonObject& object);

} // namespace json
} // namespace tolvane
