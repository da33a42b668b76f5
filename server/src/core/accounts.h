// User accounts: the rules of names and display names, argon2id password hashes, and the JSON
// accounts file of earlier versions (read only: the store imports it once).
#pragma once

#include <filesystem>
#include <map>
#include <stdexcept>
#include <string>
#include <string_view>

namespace kx {

struct Account {
    std::string name;
    std::string display_name;
    std::string password_hash;  // crypto_pwhash_str (argon2id)
};

class AccountsError : public std::runtime_error {
public:
    enum class Kind { Missing, Corrupt, Io };
    AccountsError(Kind kind, const std::string& message)
        : std::runtime_error(message), kind(kind) {}
    Kind kind;
};

// Names are what people type to sign in: 1 to 64 of A-Z a-z 0-9 . _ -
bool valid_user_name(std::string_view name);
// Display names are shown as text: 1 to 64 characters of valid UTF-8 without control characters.
bool valid_display_name(std::string_view name);

// argon2id at libsodium's interactive limits; throws std::runtime_error when out of memory.
std::string hash_password(std::string_view password);
// Makes the stand-in hash that verify_password checks unknown names against (once).
void prepare_unknown_user_check();
// Checks a password against a stored hash. For an unknown name (no hash) it still spends the
// time of one hash check, so the answer time does not tell which names exist.
bool verify_password(const std::string* hash, std::string_view password);

// Creates the directory that holds `file` when it is missing, readable by its owner only.
// Throws AccountsError (Io).
void create_accounts_directory(const std::filesystem::path& file);

class AccountsFile {
public:
    using Users = std::map<std::string, Account, std::less<>>;

    // Throws AccountsError: Missing when the file does not exist, Corrupt when it cannot be
    // parsed, Io when it cannot be read.
    static AccountsFile load(const std::filesystem::path& file);
    static AccountsFile parse(std::string_view text);  // throws AccountsError (Corrupt)

    const Users& users() const { return users_; }

private:
    Users users_;
};

}  // namespace kx
