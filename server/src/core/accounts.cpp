/*
 * Checks names, hashes and verifies passwords with libsodium, and turns the JSON accounts file
 * into a map of accounts. Loading goes from the file's bytes through parse to parse_users, which
 * checks each level before reading it, so a caller gets either a complete map or an AccountsError.
 * Hashing and verifying both make sure that libsodium is initialised first. The hash used for
 * unknown names is built once and shared from then on.
 */
#include "core/accounts.h"

#include <fcntl.h>
#include <sodium.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <nlohmann/json.hpp>
#include <optional>
#include <sstream>
#include <stdexcept>

#include "core/file_owner.h"

namespace kx {
namespace {

constexpr int kFormatVersion = 1;  // of the accounts file

// The function-local static runs sodium_init once, even when several threads arrive together. It
// returns 1 when the library is already initialised, hence the test for >= 0. A failure is
// remembered, so later calls throw too.
void ensure_sodium() {
    static const bool ok = sodium_init() >= 0;
    if (!ok) throw std::runtime_error("libsodium could not be initialised");
}

// Decodes one UTF-8 sequence at s[i]; returns its length, or 0 when invalid.
std::size_t utf8_length(std::string_view s, std::size_t i, char32_t& cp) {
    const auto b = static_cast<unsigned char>(s[i]);
    // The top bits of the first byte give the length: 0xC3 >> 5 is 0x6, so two bytes. A
    // continuation byte in first place, such as 0x80, matches no case and gives 0.
    std::size_t len = b < 0x80           ? 1
                      : (b >> 5) == 0x6  ? 2
                      : (b >> 4) == 0xE  ? 3
                      : (b >> 3) == 0x1E ? 4
                                         : 0;
    if (len == 0 || i + len > s.size()) return 0;
    // Keeps the payload bits of the first byte; each continuation byte then adds six. For 0xC3
    // 0xA9 that is 3, then (3 << 6) | 0x29 = 0xE9.
    cp = len == 1 ? b : len == 2 ? (b & 0x1F) : len == 3 ? (b & 0x0F) : (b & 0x07);
    for (std::size_t k = 1; k < len; ++k) {
        const auto c = static_cast<unsigned char>(s[i + k]);
        if ((c >> 6) != 0x2) return 0;
        cp = (cp << 6) | (c & 0x3F);
    }
    // The smallest code point that needs each length, indexed by length, so that overlong forms
    // are refused: 0xC0 0x80 decodes to 0, which is below 0x80. Surrogates and values above
    // 0x10FFFF are not characters either.
    static constexpr char32_t kMin[] = {0, 0, 0x80, 0x800, 0x10000};
    if (cp < kMin[len] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
    return len;
}

}  // namespace

bool valid_user_name(std::string_view name) {
    if (name.empty() || name.size() > 64) return false;
    for (char c : name) {
        const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                        (c >= '0' && c <= '9') || c == '.' || c == '_' || c == '-';
        if (!ok) return false;
    }
    return true;
}

// Counts code points, not bytes, so 64 characters of four bytes each (256 bytes) still pass. An
// empty name skips the loop and fails on the count.
bool valid_display_name(std::string_view name) {
    std::size_t count = 0;
    for (std::size_t i = 0; i < name.size();) {
        char32_t cp = 0;
        const std::size_t len = utf8_length(name, i, cp);
        // A length of 0 must end the loop here, since i would otherwise never advance. The ranges
        // cover the control characters below 0x20, DEL, and 0x80 to 0x9F.
        if (len == 0 || cp < 0x20 || cp == 0x7F || (cp >= 0x80 && cp < 0xA0)) return false;
        i += len;
        ++count;
    }
    return count >= 1 && count <= 64;
}

std::string hash_password(std::string_view password) {
    ensure_sodium();
    // The result is zero-terminated text that carries its own salt and cost limits, so nothing
    // else has to be stored to verify it later.
    char out[crypto_pwhash_STRBYTES];
    if (crypto_pwhash_str(out, password.data(), password.size(), crypto_pwhash_OPSLIMIT_INTERACTIVE,
                          crypto_pwhash_MEMLIMIT_INTERACTIVE) != 0) {
        throw std::runtime_error("out of memory while hashing the password");
    }
    return out;
}

namespace {

const std::string& unknown_user_hash() {
    // Made by hash_password, so its cost limits are those of newly made hashes.
    static const std::string hash = hash_password("kestrix-no-such-user");
    return hash;
}

// The file's shape, checked level by level, so that every wrong type gets a reason rather than
// a JSON library exception.
AccountsFile::Users parse_users(const nlohmann::json& doc) {
    using Kind = AccountsError::Kind;
    if (!doc.is_object()) throw AccountsError(Kind::Corrupt, "expected a JSON object");
    // Uses find because operator[] on a const object requires the key to exist. The type test
    // comes before get, and a version written as 1.0 is refused because it is not an integer.
    const auto version = doc.find("version");
    if (version == doc.end() || !version->is_number_integer() ||
        version->get<std::int64_t>() != kFormatVersion) {
        throw AccountsError(Kind::Corrupt, "unknown format version");
    }
    const auto users = doc.find("users");
    if (users == doc.end() || !users->is_object()) {
        throw AccountsError(Kind::Corrupt, "expected a \"users\" object");
    }
    AccountsFile::Users out;
    // One bad entry rejects the whole file, so no account is dropped silently.
    for (const auto& [name, entry] : users->items()) {
        const std::string who = "user \"" + name + "\"";
        if (!valid_user_name(name)) throw AccountsError(Kind::Corrupt, "invalid " + who);
        if (!entry.is_object()) throw AccountsError(Kind::Corrupt, who + " is not an object");
        const auto display = entry.find("display_name");
        if (display == entry.end() || !display->is_string() ||
            !valid_display_name(display->get_ref<const std::string&>())) {
            throw AccountsError(Kind::Corrupt, who + " has no valid \"display_name\"");
        }
        const auto hash = entry.find("password_hash");
        if (hash == entry.end() || !hash->is_string()) {
            throw AccountsError(Kind::Corrupt, who + " has no \"password_hash\" text");
        }
        const auto& text = hash->get_ref<const std::string&>();
        // rfind from position 0 can match only at the start, so this is a prefix test.
        // crypto_pwhash_STRBYTES includes the terminating zero, so the text itself must be
        // shorter.
        if (text.rfind("$argon2id$", 0) != 0 || text.size() >= crypto_pwhash_STRBYTES) {
            throw AccountsError(Kind::Corrupt, who + " has no argon2id hash");
        }
        out[name] = Account{name, display->get<std::string>(), text};
    }
    return out;
}

}  // namespace

// Calling this ahead of time keeps the first unknown name from also paying for making the hash.
void prepare_unknown_user_check() { unknown_user_hash(); }

AccountsFile AccountsFile::parse(std::string_view text) {
    using Kind = AccountsError::Kind;
    // The last argument turns parser exceptions off; malformed text gives a discarded value
    // instead.
    const auto doc = nlohmann::json::parse(text, nullptr, false);
    if (doc.is_discarded()) throw AccountsError(Kind::Corrupt, "not valid JSON");
    AccountsFile store;
    try {
        store.users_ = parse_users(doc);
    } catch (const nlohmann::json::exception& e) {
        // Not expected after the checks above; still a bad file, never a crash.
        throw AccountsError(Kind::Corrupt, e.what());
    }
    return store;
}

AccountsFile AccountsFile::load(const std::filesystem::path& file) {
    using Kind = AccountsError::Kind;
    std::error_code ec;
    if (!std::filesystem::exists(file, ec)) {
        throw AccountsError(Kind::Missing, "no accounts file at " + file.string());
    }
    std::ifstream in(file, std::ios::binary);
    if (!in)
        throw AccountsError(Kind::Io, "cannot open " + file.string() + ": " + std::strerror(errno));
    std::ostringstream text;
    text << in.rdbuf();
    if (in.bad()) throw AccountsError(Kind::Io, "cannot read " + file.string());
    try {
        // parse knows only the text, so its reason is wrapped here with the path. Corrupt is the
        // one kind it throws.
        return parse(text.str());
    } catch (const AccountsError& e) {
        throw AccountsError(Kind::Corrupt,
                            file.string() + " is not a valid accounts file (" + e.what() + ")");
    }
}

void create_accounts_directory(const std::filesystem::path& file) {
    // A bare file name has an empty parent path, which stands for the current directory.
    const auto dir = file.has_parent_path() ? file.parent_path() : std::filesystem::path(".");
    std::error_code ec;
    // A directory that is already there keeps its permissions.
    if (std::filesystem::exists(dir, ec)) return;
    std::filesystem::create_directories(dir, ec);
    if (ec) {
        throw AccountsError(AccountsError::Kind::Io,
                            "cannot create " + dir.string() + ": " + ec.message());
    }
    ::chmod(dir.c_str(), 0700);
}

bool verify_password(const std::string* hash, std::string_view password) {
    ensure_sodium();
    // The result is dropped on purpose: even a password that matches the fixed hash must not sign
    // anyone in.
    if (hash == nullptr) {
        [[maybe_unused]] const int ignored =
            crypto_pwhash_str_verify(unknown_user_hash().c_str(), password.data(), password.size());
        return false;
    }
    return crypto_pwhash_str_verify(hash->c_str(), password.data(), password.size()) == 0;
}

}  // namespace kx
