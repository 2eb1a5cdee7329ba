#pragma once

#include <cstdint>
#include <string>
#include <string_view>

// Passwords, session tokens and TURN credentials. Call initCrypto() once before anything else.
namespace tolvane::crypto {

void initCrypto();

// argon2id, libsodium's interactive costs; the result is a self-describing text.
[[nodiscard]] std::string hashPassword(std::string_view password);
[[nodiscard]] bool verifyPassword(const std::string& hash, std::string_view password);
// Spends the same work as a real check, so an unknown username does not answer faster.
void verifyDummyPassword(std::string_view password);

// 256 random bits as lowercase hex.
[[nodiscard]] std::string randomToken();
// What is stored for a token: its SHA-256 as lowercase hex.
[[nodiscard]] std::string tokenDigest(std::string_view token);
// Random text for ids and demo passwords, from an unambiguous alphabet.
[[nodiscard]] std::string randomText(std::size_t length);

// Time-limited TURN credentials as TURN servers with a shared auth secret expect them:
// username "expiry:userId", credential base64(HMAC-SHA1(secret, username)).
struct TurnCredential {
    std::string username;
    std::string credential;
};
[[nodiscard]] TurnCredential turnCredential(std::string_view secret, std::int64_t expiresAtUnix,
                                            std::int64_t userId);
[[nodiscard]] std::string hmacSha1Base64(std::string_view key, std::string_view message);

} // namespace tolvane::crypto
