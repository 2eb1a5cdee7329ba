#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "options.h"
#include "store.h"
#include "throttle.h"

namespace tolvane {

class Hub;

struct HttpRequest {
    std::string method;
    std::string target;
    std::string authorization;
    std::string body;
    std::string remoteAddress;
};

struct HttpResponse {
    int status = 200;
    std::string body;
};

// A sign-in waiting for its password check, which runs off the I/O thread.
struct PendingLogin {
    std::optional<UserRecord> user;
    std::string passwordHash;
    std::string password;
    std::string usernameKey;
    std::string addressKey;
};

struct Authenticated {
    UserRecord user;
    std::string tokenDigest;
};

// The REST routes on plain request and response values. Runs on the I/O thread.
class Api {
public:
    Api(Store& store, Hub& hub, const ServerOptions& options);

    // The whole request, except the password check of a sign-in.
    [[nodiscard]] std::variant<HttpResponse, PendingLogin> handle(const HttpRequest& request);
    // The password check itself; safe on any thread.
    [[nodiscard]] static bool checkPassword(const PendingLogin& login);
    [[nodiscard]] HttpResponse finishLogin(const PendingLogin& login, bool passwordMatches);

    // The user of an "authorization: Bearer …" header value, if the token is valid.
    [[nodiscard]] std::optional<Authenticated> authenticate(std::string_view authorization);
    // The user of a bare token (the signalling socket's subprotocol form), if it is valid.
    [[nodiscard]] std::optional<Authenticated> authenticateToken(std::string_view token);

    [[nodiscard]] static HttpResponse error(int status, std::string_view message);

private:
    std::variant<HttpResponse, PendingLogin> _login(const HttpRequest& request);
    HttpResponse _me(const Authenticated& auth);
    HttpResponse _contacts(const Authenticated& auth);
    HttpResponse _addContact(const Authenticated& auth, const HttpRequest& request);
    HttpResponse _history(const Authenticated& auth);
    HttpResponse _ice(const Authenticated& auth);
    HttpResponse _logout(const Authenticated& auth);
    HttpResponse _latestUpdate();

    Store& _store;
    Hub& _hub;
    const ServerOptions& _options;
    LoginThrottle _throttle;
};

} // namespace tolvane
