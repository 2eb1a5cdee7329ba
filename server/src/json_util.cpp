/*
 * Converts between JSON text and boost::json objects for the server. parseObject turns an incoming
 * text into an object under a nesting cap, and the member readers pull typed fields out of it. The
 * builders turn store records into reply objects, which serialize turns back into text, and isoNow
 * stamps times in UTC with milliseconds.
 */
#include "json_util.h"

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include <chrono>
#include <ctime>

namespace tolvane::json {

namespace {
// Passed to the parser as max_depth; a document nested deeper than 16 levels fails to parse and is
// reported as "not valid JSON".
constexpr std::size_t maxDepth = 16;

// An absent optional becomes JSON null, so the key is still present in the output object rather
// than left out.
bj::value optionalText(const std::optional<std::string>& text) {
    return text ? bj::value(*text) : bj::value(nullptr);
}
} // namespace

std::optional<bj::object> parseObject(std::string_view text, std::string& reason) {
    bj::parse_options options;
    options.max_depth = maxDepth;
    boost::system::error_code ec;
    bj::value value = bj::parse(text, ec, {}, options);
    if (ec) {
        reason = "not valid JSON";
        return std::nullopt;
    }
    if (!value.is_object()) {
        reason = "not a JSON object";
        return std::nullopt;
    }
    // The object is moved out of the local parsed value rather than copied; value is not used
    // afterwards.
    return std::move(value.as_object());
}

std::string serialize(const bj::object& object) {
    return bj::serialize(object);
}

std::optional<std::string> stringMember(const bj::object& object, std::string_view key) {
    const auto* value = object.if_contains(key);
    if (!value || !value->is_string())
        return std::nullopt;
    return std::string(value->as_string());
}

std::optional<std::int64_t> integerMember(const bj::object& object, std::string_view key) {
    const auto* value = object.if_contains(key);
    if (!value)
        return std::nullopt;
    if (value->is_int64())
        return value->as_int64();
    // A non-negative integer above INT64_MAX is held as uint64 and gives nullopt, as do doubles
    // such as 3.0, instead of a wrapped or truncated value.
    if (value->is_uint64() && value->as_uint64() <= static_cast<std::uint64_t>(INT64_MAX))
        return static_cast<std::int64_t>(value->as_uint64());
    return std::nullopt;
}

bj::object userJson(const UserRecord& user) {
    return {{"id", user.id}, {"username", user.username}, {"displayName", user.displayName}};
}

bj::object contactJson(const UserRecord& user, std::string_view presence) {
    return {{"id", user.id},
            {"username", user.username},
            {"displayName", user.displayName},
            {"avatar", optionalText(user.avatar)},
            {"presence", presence},
            {"lastSeen", optionalText(user.lastSeen)}};
}

bj::object historyJson(const HistoryRecord& call) {
    return {{"id", call.id},
            {"callerId", call.callerId},
            {"callerName", call.callerName},
            {"calleeId", call.calleeId},
            {"calleeName", call.calleeName},
            {"startTime", call.startTime},
            {"status", call.status}};
}

std::string isoNow() {
    using namespace std::chrono;
    const auto now = system_clock::now();
    // Only the sub-second remainder is kept: 1714557600123 ms gives 123, printed as ".123" below,
    // while to_time_t supplies the whole seconds.
    const auto millis = duration_cast<milliseconds>(now.time_since_epoch()).count() % 1000;
    const std::time_t seconds = system_clock::to_time_t(now);
    std::tm utc{};
    gmtime_r(&seconds, &utc);
    char text[40];
    std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S", &utc);
    char out[48];
    std::snprintf(out, sizeof out, "%s.%03dZ", text, static_cast<int>(millis));
    return out;
}

} // namespace tolvane::json
