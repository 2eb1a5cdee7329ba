/*
 * Tracks failed sign-ins per key in a map of counters, each counting from its first failure.
 * blocked reports whether a key has reached the allowed count within the window, recordFailure
 * adds a failure and reset clears a key after success. Expired entries are dropped lazily when
 * looked up or when the map reaches maxEntries.
 */
#include "throttle.h"

namespace tolvane {

namespace {
// Bounds the memory a flood of distinct usernames can take.
constexpr std::size_t maxEntries = 100000;
} // namespace

LoginThrottle::LoginThrottle(int failuresAllowed, std::chrono::seconds window)
    : _failuresAllowed(failuresAllowed)
    , _window(window) {}

bool LoginThrottle::blocked(const std::string& key, Clock::time_point now) {
    auto it = _entries.find(key);
    if (it == _entries.end())
        return false;
    // An expired entry is erased on read, so a stale key frees its memory and starts clean.
    if (now - it->second.windowStart >= _window) {
        _entries.erase(it);
        return false;
    }
    return it->second.failures >= _failuresAllowed;
}

void LoginThrottle::recordFailure(const std::string& key, Clock::time_point now) {
    if (_entries.size() >= maxEntries)
        _prune(now);
    auto& entry = _entries[key];
    // A new map entry has failures 0, so it takes now as its start. With 3 allowed and a 60 s
    // window, failures at 0, 10 and 20 s block the key until 60 s.
    if (entry.failures == 0 || now - entry.windowStart >= _window)
        entry = {0, now};
    ++entry.failures;
}

void LoginThrottle::reset(const std::string& key) {
    _entries.erase(key);
}

void LoginThrottle::_prune(Clock::time_point now) {
    std::erase_if(_entries, [&](const auto& item) { return now - item.second.windowStart >= _window; });
    // If every entry is still inside its window, all are dropped so that memory stays bounded.
    if (_entries.size() >= maxEntries)
        _entries.clear();
}

} // namespace tolvane
