#pragma once

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

struct sqlite3;

namespace tolvane {

struct StoreError : std::runtime_error {
    using std::runtime_error::runtime_error;
};
// A unique value (username, phone) is already taken.
struct DuplicateError : StoreError {
    using StoreError::StoreError;
};

struct UserRecord {
    std::int64_t id = 0;
    std::string username;
    std::string displayName;
    std::string phone;
    std::optional<std::string> avatar;
    std::optional<std::string> lastSeen;
};

struct HistoryRecord {
    std::string id;
    std::int64_t callerId = 0;
    std::string callerName;
    std::int64_t calleeId = 0;
    std::string calleeName;
    std::string startTime;
    std::string status;
};

// The server's SQLite database. Used from the I/O thread only; every query is a prepared statement.
class Store {
public:
    // Opens or creates the database and its tables; a path that cannot be opened is a StoreError.
    explicit Store(const std::string& path);
    ~Store();
    Store(const Store&) = delete;
    Store& operator=(const Store&) = delete;

    [[nodiscard]] std::int64_t userCount();
    std::int64_t addUser(const std::string& username, const std::string& displayName,
                         const std::string& phone, const std::string& passwordHash);
    [[nodiscard]] std::optional<UserRecord> userById(std::int64_t id);
    [[nodiscard]] std::optional<UserRecord> userByUsername(const std::string& username);
    [[nodiscard]] std::optional<UserRecord> userByPhone(const std::string& phone);
    [[nodiscard]] std::optional<std::string> passwordHash(std::int64_t userId);
    void setLastSeen(std::int64_t userId, const std::string& when);

    void addToken(const std::string& digest, std::int64_t userId);
    [[nodiscard]] std::optional<std::int64_t> userForToken(const std::string& digest);
    void removeToken(const std::string& digest);

    // false when the contact was already in the list.
    bool addContact(std::int64_t ownerId, std::int64_t contactId);
    [[nodiscard]] std::vector<UserRecord> contactsOf(std::int64_t ownerId);
    // Users who have userId in their contact list.
    [[nodiscard]] std::vector<std::int64_t> watchersOf(std::int64_t userId);

    void addCall(const HistoryRecord& call);
    [[nodiscard]] std::vector<HistoryRecord> historyOf(std::int64_t userId, int limit);

private:
    sqlite3* _db = nullptr;
};

} // namespace tolvane
