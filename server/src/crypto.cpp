/*
 * Wraps libsodium and OpenSSL for password hashing, session tokens, random text and TURN
 * credentials; initCrypto must succeed before the others run, and binary results come back as hex
 * or base64 text.
 */
#include "crypto.h"

#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <sodium.h>

#include <stdexcept>

namespace tolvane::crypto {

namespace {
// sodium_bin2hex writes a terminating NUL, so the buffer holds 2n+1 bytes and pop_back drops the
// NUL: 32 bytes give 64 characters.
std::string hex(const unsigned char* data, std::size_t size) {
    std::string out(size * 2 + 1, '\0');
    sodium_bin2hex(out.data(), out.size(), data, size);
    out.pop_back();
    return out;
}
} // namespace

void initCrypto() {
    if (sodium_init() < 0)
        throw std::runtime_error("libsodium could not be initialised");
}

std::string hashPassword(std::string_view password) {
    char out[crypto_pwhash_STRBYTES];
    if (crypto_pwhash_str(out, password.data(), password.size(), crypto_pwhash_OPSLIMIT_INTERACTIVE,
                          crypto_pwhash_MEMLIMIT_INTERACTIVE) != 0)
        throw std::runtime_error("out of memory while hashing a password");
    return out;
}

bool verifyPassword(const std::string& hash, std::string_view password) {
    return crypto_pwhash_str_verify(hash.c_str(), password.data(), password.size()) == 0;
}

void verifyDummyPassword(std::string_view password) {
    // Hashed once, on first use, and reused; the verify result is discarded because only the time
    // spent matters.
    static const std::string dummy = hashPassword("not a real password");
    (void)verifyPassword(dummy, password);
}

std::string randomToken() {
    unsigned char bytes[32];
    randombytes_buf(bytes, sizeof bytes);
    return hex(bytes, sizeof bytes);
}

std::string tokenDigest(std::string_view token) {
    unsigned char digest[crypto_hash_sha256_BYTES];
    crypto_hash_sha256(digest, reinterpret_cast<const unsigned char*>(token.data()), token.size());
    return hex(digest, sizeof digest);
}

std::string randomText(std::size_t length) {
    static constexpr std::string_view alphabet = "abcdefghjkmnpqrstuvwxyz23456789";
    std::string out;
    out.reserve(length);
    // randombytes_uniform draws without modulo bias over the alphabet, which leaves out
    // look-alikes such as 0, o, 1, l and i.
    for (std::size_t i = 0; i < length; ++i)
        out.push_back(alphabet[randombytes_uniform(alphabet.size())]);
    return out;
}

std::string hmacSha1Base64(std::string_view key, std::string_view message) {
    unsigned char mac[EVP_MAX_MD_SIZE];
    unsigned int macSize = 0;
    if (!HMAC(EVP_sha1(), key.data(), static_cast<int>(key.size()),
              reinterpret_cast<const unsigned char*>(message.data()), message.size(), mac, &macSize))
        throw std::runtime_error("HMAC-SHA1 failed");
    // The encoded length counts a NUL; a 20-byte SHA-1 MAC gives a 29-byte buffer, cut at the
    // first NUL to its 28 base64 characters.
    std::string out(sodium_base64_ENCODED_LEN(macSize, sodium_base64_VARIANT_ORIGINAL), '\0');
    sodium_bin2base64(out.data(), out.size(), mac, macSize, sodium_base64_VARIANT_ORIGINAL);
    out.resize(out.find('\0'));
    return out;
}

TurnCredential turnCredential(std::string_view secret, std::int64_t expiresAtUnix, std::int64_t userId) {
    std::string username = std::to_string(expiresAtUnix) + ":" + std::to_string(userId);
    auto credential = hmacSha1Base64(secret, username);
    return {std::move(username), std::move(credential)};
}

} // namespace tolvane::crypto
