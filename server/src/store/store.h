// The account store: accounts and sessions behind one interface, kept in SQLite (one file, the
// default) or PostgreSQL (one database shared by the servers of an event). Sessions are stored
// as SHA-256 digests of their tokens, never the tokens. Every method is thread-safe and throws
// StoreError when the database fails.
#pragma once

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace kx {

class StoreError : public std::runtime_error {
public:
    // Unavailable: the database cannot be reached now (a later call may succeed).
    enum class Kind { Unavailable, Failed };
    StoreError(Kind kind, const std::string& message) : std::runtime_error(message), kind(kind) {}
    Kind kind;
};

struct UserRecord {
    std::string name;
    std::string display_name;
    std::string password_hash;  // crypto_pwhash_str (argon2id)
    std::int64_t created = 0;   // Unix time, seconds
    std::optional<std::int64_t> last_sign_in;
};

// The user a session belongs to, with the display name the lobby shows.
struct SessionOwner {
    std::string user;
    std::string display_name;
};

struct SessionEnd {
    std::string user;
    bool last = false;  // the user holds no session any more
};

struct AddResult {
    std::vector<std::string> added;
    std::vector<std::string> existing;  // left as they were
};

class Store {
public:
    // Sessions a user may hold; the oldest are ended beyond this many.
    static constexpr int kMaxSessionsPerUser = 64;

    virtual ~Store() = default;

    // Where the store is, for messages: a file, or an address without its password.
    virtual std::string where() const = 0;

    virtual std::optional<UserRecord> find_user(std::string_view name) = 0;
    virtual std::vector<UserRecord> users() = 0;  // by name
    virtual std::size_t user_count() = 0;
    // Adds every user whose name is free, in one transaction; the others are reported.
    virtual AddResult add_users(const std::vector<UserRecord>& users) = 0;
    // As add_users, once per `source`: nothing when that source was imported before.
    virtual std::optional<AddResult> import_once(const std::string& source,
                                                 const std::vector<UserRecord>& users) = 0;
    virtual bool imported(const std::string& source) = 0;
    // These three return false for an unknown name. Removing a user or setting a password ends
    // the user's sessions.
    virtual bool remove_user(std::string_view name) = 0;
    virtual bool set_display_name(std::string_view name, std::string_view display_name) = 0;
    virtual bool set_password(std::string_view name, std::string_view password_hash) = 0;

    // `digest`: the token's SHA-256 as 64 hex digits. Also records the sign-in time.
    virtual void add_session(const std::string& digest, const std::string& user) = 0;
    virtual std::optional<SessionOwner> session(const std::string& digest) = 0;
    virtual std::optional<SessionEnd> end_session(const std::string& digest) = 0;
    virtual bool has_session(std::string_view user) = 0;
    // Grows whenever a session ends or a display name changes, by any writer: a server that
    // keeps sessions in a cache checks them again when it has moved.
    virtual std::int64_t changes() = 0;
};

}  // namespace kx
