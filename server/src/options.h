#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace tolvane {

struct UsageError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

struct ServerOptions {
    std::string host = "127.0.0.1";
    std::uint16_t port = 47800;
    std::string dbPath;
    std::optional<std::string> tlsCert;
    std::optional<std::string> tlsKey;
    std::vector<std::string> stunUrls;
    std::vector<std::string> turnUrls;
    // Read from --turn-secret-file so the secret never shows in the process list.
    std::string turnSecret;
    std::chrono::seconds turnCredentialLifetime{24 * 3600};
    std::optional<std::string> updateManifest;
    bool demo = false;

    std::chrono::milliseconds callTimeout{30000};
    std::chrono::milliseconds pingInterval{20000};
    // A socket from which nothing arrives for this long is dropped.
    std::chrono::milliseconds idleTimeout{60000};
    // A whole HTTP request (head and body) must arrive within this time.
    std::chrono::milliseconds requestTimeout{15000};
    int loginFailuresAllowed = 5;
    std::chrono::seconds loginThrottleWindow{15 * 60};
    int passwordWorkers = 2;
};

struct UserAddOptions {
    std::string dbPath;
    std::string username;
    std::string displayName;
    std::string phone;
};

struct Command {
    enum class Kind { help, serve, userAdd } kind = Kind::help;
    ServerOptions serve;
    UserAddOptions userAdd;
};

// Throws UsageError with a message naming the offending flag.
[[nodiscard]] Command parseCommandLine(const std::vector<std::string>& args);
[[nodiscard]] std::string usageText();

// E.164 form of a phone number typed with spaces, dashes, dots or brackets, or nullopt.
[[nodiscard]] std::optional<std::string> normalizePhone(std::string_view phone);

} // namespace tolvane
