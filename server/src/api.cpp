/*
 * Turns parsed HTTP requests into JSON responses for the REST routes, using the store, hub and
 * options by reference and owning a sign-in throttle. handle() matches path and method against a
 * fixed route table, checks the bearer token where a route needs one, and dispatches to a private
 * handler. A sign-in is split in three: handle() returns a PendingLogin, checkPassword() runs the
 * slow hash check on its own, and finishLogin() updates the throttle and issues a token. Tokens
 * are kept only as their SHA-256 digest, which logout also uses to close the user's sockets.
 */
#include "api.h"

#include <boost/json.hpp>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <sstream>

#include "crypto.h"
#include "hub.h"
#include "json_util.h"

namespace tolvane {

namespace bj = boost::json;

namespace {

constexpr int historyLimit = 200;
constexpr std::size_t maxUsernameLength = 64;
constexpr std::size_t maxPasswordLength = 1024;

HttpResponse ok(const bj::object& body, int status = 200) {
    return {status, json::serialize(body)};
}

// Drops any query string, so "/api/me?x=1" gives "/api/me"; with no '?', find returns npos and
// substr keeps the whole target.
std::string pathOf(const std::string& target) {
    return target.substr(0, target.find('?'));
}

std::string lower(std::string text) {
    std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
    return text;
}

} // namespace

Api::Api(Store& store, Hub& hub, const ServerOptions& options)
    : _store(store)
    , _hub(hub)
    , _options(options)
    , _throttle(options.loginFailuresAllowed, options.loginThrottleWindow) {}

HttpResponse Api::error(int status, std::string_view message) {
    return ok(bj::object{{"error", message}}, status);
}

std::variant<HttpResponse, PendingLogin> Api::handle(const HttpRequest& request) {
    struct Route {
        std::string_view path;
        std::string_view method;
        bool needsToken;
    };
    static constexpr Route routes[] = {
        {"/api/auth/login", "POST", false},  {"/api/me", "GET", true},
        {"/api/contacts", "GET", true},      {"/api/contacts", "POST", true},
        {"/api/calls/history", "GET", true}, {"/api/config/ice", "GET", true},
        {"/api/auth/logout", "POST", true},  {"/api/updates/latest", "GET", false},
    };

    const auto path = pathOf(request.target);
    const Route* route = nullptr;
    bool pathKnown = false;
    // The whole table is scanned so that a path existing under another method can be told apart:
    // "DELETE /api/me" sets pathKnown but finds no route and gets 405, while an unlisted path gets
    // 404.
    for (const auto& candidate : routes) {
        if (candidate.path != path)
            continue;
        pathKnown = true;
        if (candidate.method == request.method)
            route = &candidate;
    }
    if (!pathKnown)
        return error(404, "Not found");
    if (!route)
        return error(405, "Method not allowed");

    if (!route->needsToken)
        return path == "/api/auth/login" ? _login(request) : _latestUpdate();

    auto auth = authenticate(request.authorization);
    if (!auth)
        return error(401, "Unauthorized");
    if (path == "/api/me")
        return _me(*auth);
    if (path == "/api/contacts")
        return request.method == "GET" ? _contacts(*auth) : _addContact(*auth, request);
    if (path == "/api/calls/history")
        return _history(*auth);
    if (path == "/api/config/ice")
        return _ice(*auth);
    return _logout(*auth);
}

std::optional<Authenticated> Api::authenticate(std::string_view authorization) {
    // The scheme is compared without case, so "Bearer", "bearer" and "BEARER" all pass; a value of
    // just "Bearer " or shorter fails the size check. Extra spaces before the token are then
    // skipped.
    constexpr std::string_view scheme = "bearer ";
    if (authorization.size() <= scheme.size() ||
        lower(std::string(authorization.substr(0, scheme.size()))) != scheme)
        return std::nullopt;
    auto token = authorization.substr(scheme.size());
    while (!token.empty() && token.front() == ' ')
        token.remove_prefix(1);
    return authenticateToken(token);
}

std::optional<Authenticated> Api::authenticateToken(std::string_view token) {
    // Empty or over-256-character tokens are rejected before any hashing or store lookup.
    if (token.empty() || token.size() > 256)
        return std::nullopt;
    // The store is keyed by digest, never by the raw token; the digest travels in the result so
    // logout can remove exactly this session.
    auto digest = crypto::tokenDigest(token);
    auto userId = _store.userForToken(digest);
    if (!userId)
        return std::nullopt;
    auto user = _store.userById(*userId);
    if (!user)
        return std::nullopt;
    return Authenticated{std::move(*user), std::move(digest)};
}

std::variant<HttpResponse, PendingLogin> Api::_login(const HttpRequest& request) {
    std::string reason;
    auto body = json::parseObject(request.body, reason);
    if (!body)
        return error(400, "Request body is " + reason);
    auto username = json::stringMember(*body, "username");
    auto password = json::stringMember(*body, "password");
    if (!username || !password)
        return error(400, "Username and password are required");
    // Empty or oversized fields get the same 401 text as a wrong password, so the answer does not
    // reveal which check failed.
    if (username->empty() || username->size() > maxUsernameLength || password->size() > maxPasswordLength)
        return error(401, "Invalid username or password");

    PendingLogin login;
    // Two throttle keys: one per lowercased username, so "Alice" and "alice" share a count, and
    // one per remote address; either being blocked gives 429 before any password work.
    login.usernameKey = "user:" + lower(*username);
    login.addressKey = "address:" + request.remoteAddress;
    if (_throttle.blocked(login.usernameKey) || _throttle.blocked(login.addressKey))
        return error(429, "Too many failed sign-in attempts. Try again later.");
    // The lookup uses the name as sent. An unknown user, or one with no stored hash, leaves
    // passwordHash empty, which sends checkPassword down its dummy path.
    login.user = _store.userByUsername(*username);
    if (login.user)
        login.passwordHash = _store.passwordHash(login.user->id).value_or("");
    login.password = std::move(*password);
    return login;
}

// Reads only the login value and no members, which is what lets it run on another thread. Unknown
// users still pay for a full hash check, so timing does not show whether the name exists.
bool Api::checkPassword(const PendingLogin& login) {
    if (!login.user || login.passwordHash.empty()) {
        crypto::verifyDummyPassword(login.password);
        return false;
    }
    return crypto::verifyPassword(login.passwordHash, login.password);
}

// Takes the result of checkPassword for the same login. A failure counts against both throttle
// keys; success clears only the username key, leaving the address count as it was.
HttpResponse Api::finishLogin(const PendingLogin& login, bool passwordMatches) {
    if (!passwordMatches || !login.user) {
        _throttle.recordFailure(login.usernameKey);
        _throttle.recordFailure(login.addressKey);
        return error(401, "Invalid username or password");
    }
    _throttle.reset(login.usernameKey);
    // The raw token goes to the client once in this response; only its digest is stored.
    auto token = crypto::randomToken();
    _store.addToken(crypto::tokenDigest(token), login.user->id);
    return ok(bj::object{{"token", token}, {"user", json::userJson(*login.user)}});
}

HttpResponse Api::_me(const Authenticated& auth) {
    return ok(bj::object{{"user", json::userJson(auth.user)}});
}

HttpResponse Api::_contacts(const Authenticated& auth) {
    bj::array contacts;
    for (const auto& contact : _store.contactsOf(auth.user.id))
        contacts.push_back(json::contactJson(contact, _hub.presenceOf(contact.id)));
    return ok(bj::object{{"contacts", std::move(contacts)}});
}

// Responses by step: a malformed body, missing phone or badly formatted number gives 400, no user
// with that number 404, one's own number 400, an existing contact 409 (addContact returned false),
// and a new contact 201 with its current presence.
HttpResponse Api::_addContact(const Authenticated& auth, const HttpRequest& request) {
    std::string reason;
    auto body = json::parseObject(request.body, reason);
    if (!body)
        return error(400, "Request body is " + reason);
    auto phoneText = json::stringMember(*body, "phone");
    if (!phoneText)
        return error(400, "A phone number is required");
    auto phone = normalizePhone(*phoneText);
    if (!phone)
        return error(400, "Enter the phone number in international format, e.g. +15551234567");
    auto contact = _store.userByPhone(*phone);
    if (!contact)
        return error(404, "User not found");
    if (contact->id == auth.user.id)
        return error(400, "You cannot add yourself");
    if (!_store.addContact(auth.user.id, contact->id))
        return error(409, "Already in your contacts");
    return ok(bj::object{{"contact", json::contactJson(*contact, _hub.presenceOf(contact->id))}}, 201);
}

HttpResponse Api::_history(const Authenticated& auth) {
    bj::array calls;
    for (const auto& call : _store.historyOf(auth.user.id, historyLimit))
        calls.push_back(json::historyJson(call));
    return ok(bj::object{{"calls", std::move(calls)}});
}

HttpResponse Api::_ice(const Authenticated& auth) {
    bj::array servers;
    if (!_options.stunUrls.empty()) {
        bj::array urls;
        for (const auto& url : _options.stunUrls)
            urls.push_back(bj::string(url));
        servers.push_back(bj::object{{"urls", std::move(urls)}});
    }
    if (!_options.turnUrls.empty()) {
        bj::array urls;
        for (const auto& url : _options.turnUrls)
            urls.push_back(bj::string(url));
        // Expiry is now plus the configured lifetime, in Unix seconds: at 1000 s with a 3600 s
        // lifetime it is 4600, and user 42 gets the TURN username "4600:42".
        const auto expiry =
            std::chrono::duration_cast<std::chrono::seconds>(
                std::chrono::system_clock::now().time_since_epoch() + _options.turnCredentialLifetime)
                .count();
        auto credential = crypto::turnCredential(_options.turnSecret, expiry, auth.user.id);
        servers.push_back(bj::object{{"urls", std::move(urls)},
                                     {"username", credential.username},
                                     {"credential", credential.credential}});
    }
    return ok(bj::object{{"iceServers", std::move(servers)}});
}

// Removes the token from the store and closes every signalling socket opened with it, so the
// session ends on both channels.
HttpResponse Api::_logout(const Authenticated& auth) {
    _store.removeToken(auth.tokenDigest);
    _hub.revokeToken(auth.tokenDigest);
    return ok(bj::object{});
}

HttpResponse Api::_latestUpdate() {
    if (!_options.updateManifest)
        return ok(bj::object{});
    // Read on every request, so the operator can publish a release without a restart.
    std::ifstream in(*_options.updateManifest);
    std::stringstream content;
    content << in.rdbuf();
    std::string reason;
    // A file that could not be opened leaves the stream failed, and a file that is not a JSON
    // object fails the parse; both give 503. The parse only validates: the body sent is the file
    // text as read.
    if (!in || !json::parseObject(content.str(), reason))
        return error(503, "Update information is unavailable");
    return {200, content.str()};
}

} // namespace tolvane
