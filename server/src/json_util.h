#pragma once

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "store.h"

namespace tolvane::json {

namespace bj = boost::json;

// Parses text that must hold one JSON object; nesting is capped so hostile input cannot recurse deeply.
// Returns nullopt and sets reason when the text is not JSON or not an object.
[[nodiscard]] std::optional<bj::object> parseObject(std::string_view text, std::string& reason);
[[nodiscard]] std::string serialize(const bj::object& object);

// Member readers: nullopt when the member is absent or of another JSON type.
[[nodiscard]] std::optional<std::string> stringMember(const bj::object& object, std::string_view key);
[[nodiscard]] std::optional<std::int64_t> integerMember(const bj::object& object, std::string_view key);

[[nodiscard]] bj::object userJson(const UserRecord& user);
[[nodiscard]] bj::object contactJson(const UserRecord& user, std::string_view presence);
[[nodiscard]] bj::object historyJson(const HistoryRecord& call);

// Current time as ISO 8601 UTC with milliseconds, e.g. 2024-05-01T10:00:00.000Z.
[[nodiscard]] std::string isoNow();

} // namespace tolvane::json
