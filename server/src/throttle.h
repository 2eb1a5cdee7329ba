#pragma once

#include <chrono>
#include <string>
#include <unordered_map>

namespace tolvane {

// Counts failed sign-ins per key (a username or an address) within a sliding window.
class LoginThrottle {
public:
    using Clock = std::chrono::steady_clock;
    LoginThrottle(int failuresAllowed, std::chrono::seconds window);

    [[nodiscard]] bool blocked(const std::string& key, Clock::time_point now = Clock::now());
    void recordFailure(const std::string& key, Clock::time_point now = Clock::now());
    void reset(const std::string& key);

private:
    struct Entry {
        int failures = 0;
        Clock::time_point windowStart;
    };
    void _prune(Clock::time_point now);

    int _failuresAllowed;
    std::chrono::seconds _window;
    std::unordered_map<std::string, Entry> _entries;
};

} // namespace tolvane
