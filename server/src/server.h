#pragma once

#include <cstdint>
#include <memory>
#include <stdexcept>

#include "options.h"

namespace tolvane {

class Store;

// The server could not start (database, certificate, address); the text says why.
struct StartError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// tolvane-server: REST routes and the signalling socket on one listening address.
class Server {
public:
    // Opens the database and binds the address; throws StartError or StoreError.
    explicit Server(ServerOptions options);
    ~Server();
    Server(const Server&) = delete;
    Server& operator=(const Server&) = delete;

    [[nodiscard]] std::uint16_t port() const;
    [[nodiscard]] Store& store();
    // Serves until stop() is called (from any thread).
    void run();
    void stop();

private:
    struct Impl;
    std::unique_ptr<Impl> _impl;
};

} // namespace tolvane
