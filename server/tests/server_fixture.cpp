/*
 * A test fixture that runs a real Server on a loopback address with a temporary database
 * directory, serving on a background thread. SetUp fills in options, lets adjust change them and
 * then starts the server; TearDown stops it and deletes the directory. Helpers seed users and
 * contacts straight through store(), then sign in over HTTP and open sockets on the chosen port.
 */
#include "server_fixture.h"

#include <random>

#include "crypto.h"

namespace tolvane::test {

namespace {
// Hashing is slow by design; every test user shares one hash of the same password.
const std::string& testPasswordHash() {
    // A function-local static, so the slow hash is computed once and shared by every test.
    static const std::string hash = [] {
        crypto::initCrypto();
        return crypto::hashPassword(testPassword);
    }();
    return hash;
}
} // namespace

void ServerFixture::SetUp() {
    crypto::initCrypto();
    std::random_device random;
    dir = std::filesystem::temp_directory_path() / ("tolvane-server-test-" + std::to_string(random()));
    std::filesystem::create_directories(dir);
    options.host = "127.0.0.1";
    // Port 0 lets the system pick a free port; start reads the real one back with port().
    options.port = 0;
    options.dbPath = (dir / "server.db").string();
    // Set high enough that repeated logins in one test never trip the throttle.
    options.loginFailuresAllowed = 1000;
    options.passwordWorkers = 2;
    adjust(options);
    start();
}

void ServerFixture::TearDown() {
    stop();
    std::filesystem::remove_all(dir);
}

void ServerFixture::start() {
    // The constructor binds before returning, so the port is known before the serving thread
    // starts.
    _server = std::make_unique<Server>(options);
    _port = _server->port();
    _thread = std::thread([server = _server.get()] { server->run(); });
}

void ServerFixture::stop() {
    if (!_server)
        return;
    _server->stop();
    // Joining before the reset makes sure run() has returned before the Server is destroyed.
    _thread.join();
    _server.reset();
}

void ServerFixture::restart() {
    stop();
    start();
}

std::string ServerFixture::phoneOf(const std::string& username) {
    std::uint64_t number = 0;
    for (char c : username)
        number = (number * 31 + static_cast<unsigned char>(c)) % 1000000;
    return "+1555" + std::to_string(1000000 + number);
}

std::int64_t ServerFixture::addUser(const std::string& username, const std::string& displayName) {
    return store().addUser(username, displayName.empty() ? username + " Name" : displayName,
                           phoneOf(username), testPasswordHash());
}

void ServerFixture::addContact(std::int64_t owner, std::int64_t contact) {
    store().addContact(owner, contact);
}

std::string ServerFixture::login(const std::string& username) {
    auto reply = httpRequest(_port, "POST", "/api/auth/login", {},
                             bj::serialize(bj::object{{"username", username}, {"password", testPassword}}));
    // EXPECT, not ASSERT, so a failed login still returns, with an empty token.
    EXPECT_EQ(reply.status, 200) << reply.body;
    auto json = reply.json();
    auto* token = json.if_contains("token");
    return token && token->is_string() ? std::string(token->as_string()) : std::string();
}

std::unique_ptr<TestSocket> ServerFixture::connect(const std::string& token) {
    return std::make_unique<TestSocket>(_port, token);
}

} // namespace tolvane::test
