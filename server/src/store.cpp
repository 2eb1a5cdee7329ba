/*
 * Wraps one SQLite connection behind Store. The constructor opens the file, refuses a read-only
 * one and applies the schema. Each method then prepares a Statement, binds its arguments, steps it
 * and copies rows into UserRecord or HistoryRecord values. Statement owns one prepared statement
 * for the length of a call and turns SQLite failures into StoreError, raising any constraint
 * failure on step as DuplicateError. Lookups that find no row return an empty optional or vector
 * instead of throwing.
 */
#include "store.h"

#include <sqlite3.h>

namespace tolvane {

namespace {

// Run once per open; the IF NOT EXISTS clauses make reopening an existing file a no-op. username
// compares case-insensitively through its NOCASE collation, and deleting a user cascades to its
// tokens, contacts and calls.
constexpr const char* schema = R"(
PRAGMA journal_mode = WAL;
PRAGMA foreign_keys = ON;
CREATE TABLE IF NOT EXISTS users (
  id INTEGER PRIMARY KEY,
  username TEXT NOT NULL UNIQUE COLLATE NOCASE,
  display_name TEXT NOT NULL,
  phone TEXT NOT NULL UNIQUE,
  password_hash TEXT NOT NULL,
  avatar TEXT,
  last_seen TEXT
);
CREATE TABLE IF NOT EXISTS tokens (
  digest TEXT PRIMARY KEY,
  user_id INTEGER NOT NULL REFERENCES users(id) ON DELETE CASCADE,
  created_at TEXT NOT NULL DEFAULT (strftime('%Y-%m-%dT%H:%M:%SZ', 'now'))
);
CREATE TABLE IF NOT EXISTS contacts (
  owner_id INTEGER NOT NULL REFERENCES users(id) ON DELETE CASCADE,
  contact_id INTEGER NOT NULL REFERENCES users(id) ON DELETE CASCADE,
  PRIMARY KEY (owner_id, contact_id)
);
CREATE INDEX IF NOT EXISTS contacts_by_contact ON contacts(contact_id);
CREATE TABLE IF NOT EXISTS calls (
  seq INTEGER PRIMARY KEY AUTOINCREMENT,
  id TEXT NOT NULL UNIQUE,
  caller_id INTEGER NOT NULL REFERENCES users(id) ON DELETE CASCADE,
  callee_id INTEGER NOT NULL REFERENCES users(id) ON DELETE CASCADE,
  start_time TEXT NOT NULL,
  status TEXT NOT NULL
);
CREATE INDEX IF NOT EXISTS calls_by_caller ON calls(caller_id);
CREATE INDEX IF NOT EXISTS calls_by_callee ON calls(callee_id);
)";

// Finalizes its statement on scope exit, so an exception thrown mid-query still releases it.
class Statement {
public:
    Statement(sqlite3* db, const char* sql)
        : _db(db) {
        // A failed prepare leaves _stmt null; the destructor's finalize of null is harmless in
        // SQLite.
        if (sqlite3_prepare_v2(db, sql, -1, &_stmt, nullptr) != SQLITE_OK)
            throw StoreError(std::string("database error: ") + sqlite3_errmsg(db));
    }
    ~Statement() { sqlite3_finalize(_stmt); }
    Statement(const Statement&) = delete;
    Statement& operator=(const Statement&) = delete;

    Statement& bind(int index, std::int64_t value) {
        check(sqlite3_bind_int64(_stmt, index, value));
        return *this;
    }
    // SQLITE_TRANSIENT makes SQLite copy the bytes, so the caller's string may be a temporary.
    Statement& bind(int index, const std::string& value) {
        check(
            sqlite3_bind_text(_stmt, index, value.data(), static_cast<int>(value.size()), SQLITE_TRANSIENT));
        return *this;
    }
    // true while a row is available.
    bool step() {
        const int rc = sqlite3_step(_stmt);
        if (rc == SQLITE_ROW)
            return true;
        if (rc == SQLITE_DONE)
            return false;
        // Any constraint failure lands here, foreign key violations included, not only UNIQUE
        // clashes.
        if (rc == SQLITE_CONSTRAINT)
            throw DuplicateError(sqlite3_errmsg(_db));
        throw StoreError(std::string("database error: ") + sqlite3_errmsg(_db));
    }
    [[nodiscard]] std::int64_t integer(int column) const { return sqlite3_column_int64(_stmt, column); }
    [[nodiscard]] std::string text(int column) const {
        const auto* value = sqlite3_column_text(_stmt, column);
        // A NULL column reads as an empty string; optionalText is the way to tell the two apart.
        return value ? reinterpret_cast<const char*>(value) : "";
    }
    [[nodiscard]] std::optional<std::string> optionalText(int column) const {
        if (sqlite3_column_type(_stmt, column) == SQLITE_NULL)
            return std::nullopt;
        return text(column);
    }

private:
    void check(int rc) {
        if (rc != SQLITE_OK)
            throw StoreError(std::string("database error: ") + sqlite3_errmsg(_db));
    }
    sqlite3* _db;
    sqlite3_stmt* _stmt = nullptr;
};

constexpr const char* userColumns = "id, username, display_name, phone, avatar, last_seen";

UserRecord readUser(const Statement& s) {
    return {s.integer(0), s.text(1), s.text(2), s.text(3), s.optionalText(4), s.optionalText(5)};
}

} // namespace

Store::Store(const std::string& path) {
    // On failure SQLite may still hand back a handle, so it is closed below; closing a null handle
    // does nothing.
    const int rc = sqlite3_open_v2(path.c_str(), &_db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr);
    if (rc != SQLITE_OK) {
        std::string reason = _db ? sqlite3_errmsg(_db) : sqlite3_errstr(rc);
        sqlite3_close(_db);
        throw StoreError("cannot open database " + path + ": " + reason);
    }
    // SQLite quietly falls back to read-only for a file it may not write; every later write would fail.
    if (sqlite3_db_readonly(_db, "main") == 1) {
        sqlite3_close(_db);
        throw StoreError("cannot open database " + path + ": the file is not writable");
    }
    // Waits up to 5000 ms for a lock held by another connection before a statement fails as busy.
    sqlite3_busy_timeout(_db, 5000);
    char* error = nullptr;
    // sqlite3_exec runs every statement in the schema string in turn and allocates error, which
    // must be freed with sqlite3_free.
    if (sqlite3_exec(_db, schema, nullptr, nullptr, &error) != SQLITE_OK) {
        std::string reason = error ? error : "unknown error";
        sqlite3_free(error);
        sqlite3_close(_db);
        throw StoreError("cannot use database " + path + ": " + reason);
    }
}

Store::~Store() {
    sqlite3_close(_db);
}

std::int64_t Store::userCount() {
    Statement s(_db, "SELECT count(*) FROM users");
    // count(*) always yields one row, so the step result is not checked.
    s.step();
    return s.integer(0);
}

std::int64_t Store::addUser(const std::string& username, const std::string& displayName,
                            const std::string& phone, const std::string& passwordHash) {
    Statement s(_db, "INSERT INTO users (username, display_name, phone, password_hash) VALUES (?, ?, ?, ?)");
    s.bind(1, username).bind(2, displayName).bind(3, phone).bind(4, passwordHash).step();
    // Only reached when step did not throw, so the row id is that of this insert.
    return sqlite3_last_insert_rowid(_db);
}

std::optional<UserRecord> Store::userById(std::int64_t id) {
    Statement s(_db, (std::string("SELECT ") + userColumns + " FROM users WHERE id = ?").c_str());
    s.bind(1, id);
    if (!s.step())
        return std::nullopt;
    return readUser(s);
}

std::optional<UserRecord> Store::userByUsername(const std::string& username) {
    // Because of the column's NOCASE collation, "Alice" finds a user stored as "alice".
    Statement s(_db, (std::string("SELECT ") + userColumns + " FROM users WHERE username = ?").c_str());
    s.bind(1, username);
    if (!s.step())
        return std::nullopt;
    return readUser(s);
}

std::optional<UserRecord> Store::userByPhone(const std::string& phone) {
    Statement s(_db, (std::string("SELECT ") + userColumns + " FROM users WHERE phone = ?").c_str());
    s.bind(1, phone);
    if (!s.step())
        return std::nullopt;
    return readUser(s);
}

std::optional<std::string> Store::passwordHash(std::int64_t userId) {
    Statement s(_db, "SELECT password_hash FROM users WHERE id = ?");
    s.bind(1, userId);
    if (!s.step())
        return std::nullopt;
    return s.text(0);
}

void Store::setLastSeen(std::int64_t userId, const std::string& when) {
    Statement s(_db, "UPDATE users SET last_seen = ? WHERE id = ?");
    s.bind(1, when).bind(2, userId).step();
}

void Store::addToken(const std::string& digest, std::int64_t userId) {
    Statement s(_db, "INSERT INTO tokens (digest, user_id) VALUES (?, ?)");
    s.bind(1, digest).bind(2, userId).step();
}

std::optional<std::int64_t> Store::userForToken(const std::string& digest) {
    Statement s(_db, "SELECT user_id FROM tokens WHERE digest = ?");
    s.bind(1, digest);
    if (!s.step())
        return std::nullopt;
    return s.integer(0);
}

void Store::removeToken(const std::string& digest) {
    Statement s(_db, "DELETE FROM tokens WHERE digest = ?");
    s.bind(1, digest).step();
}

bool Store::addContact(std::int64_t ownerId, std::int64_t contactId) {
    // OR IGNORE turns a repeated (owner, contact) pair into no change, so sqlite3_changes is 0 and
    // the call returns false instead of throwing.
    Statement s(_db, "INSERT OR IGNORE INTO contacts (owner_id, contact_id) VALUES (?, ?)");
    s.bind(1, ownerId).bind(2, contactId).step();
    return sqlite3_changes(_db) > 0;
}

std::vector<UserRecord> Store::contactsOf(std::int64_t ownerId) {
    Statement s(_db,
                "SELECT u.id, u.username, u.display_name, u.phone, u.avatar, u.last_seen FROM contacts c "
                "JOIN users u ON u.id = c.contact_id WHERE c.owner_id = ? "
                "ORDER BY u.display_name COLLATE NOCASE, u.id");
    s.bind(1, ownerId);
    std::vector<UserRecord> out;
    while (s.step())
        out.push_back(readUser(s));
    return out;
}

std::vector<std::int64_t> Store::watchersOf(std::int64_t userId) {
    // Reverse lookup served by the contacts_by_contact index.
    Statement s(_db, "SELECT owner_id FROM contacts WHERE contact_id = ?");
    s.bind(1, userId);
    std::vector<std::int64_t> out;
    while (s.step())
        out.push_back(s.integer(0));
    return out;
}

void Store::addCall(const HistoryRecord& call) {
    Statement s(_db,
                "INSERT INTO calls (id, caller_id, callee_id, start_time, status) VALUES (?, ?, ?, ?, ?)");
    s.bind(1, call.id)
        .bind(2, call.callerId)
        .bind(3, call.calleeId)
        .bind(4, call.startTime)
        .bind(5, call.status);
    s.step();
}

std::vector<HistoryRecord> Store::historyOf(std::int64_t userId, int limit) {
    Statement s(
        _db, "SELECT c.id, c.caller_id, a.display_name, c.callee_id, b.display_name, c.start_time, c.status "
             "FROM calls c JOIN users a ON a.id = c.caller_id JOIN users b ON b.id = c.callee_id "
             "WHERE c.caller_id = ?1 OR c.callee_id = ?1 ORDER BY c.start_time DESC, c.seq DESC LIMIT ?2");
    s.bind(1, userId).bind(2, static_cast<std::int64_t>(limit));
    std::vector<HistoryRecord> out;
    while (s.step())
        out.push_back({s.text(0), s.integer(1), s.text(2), s.integer(3), s.text(4), s.text(5), s.text(6)});
    return out;
}

} // namespace tolvane
