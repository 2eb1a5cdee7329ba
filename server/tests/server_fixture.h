#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>

#include "options.h"
#include "server.h"
#include "store.h"
#include "test_client.h"

namespace tolvane::test {

inline const std::string testPassword = "correct horse battery";

// A real server on 127.0.0.1 with an ephemeral port and a database in a temporary folder.
// Timings are shortened where a test waits for them.
class ServerFixture : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;

    virtual void adjust(ServerOptions&) {}
    void start();
    void stop();
    void restart();

    // Adds a user (before or after start); phone numbers are derived from the name.
    std::int64_t addUser(const std::string& username, const std::string& displayName = {});
    void addContact(std::int64_t owner, std::int64_t contact);
    std::string login(const std::string& username);
    std::unique_ptr<TestSocket> connect(const std::string& token);
    static std::string phoneOf(const std::string& username);

    std::uint16_t port() const { return _port; }
    Store& store() { return _server->store(); }

    ServerOptions options;
    std::filesystem::path dir;

private:
    std::unique_ptr<Server> _server;
    std::thread _thread;
    std::uint16_t _port = 0;
};

} // namespace tolvane::test
