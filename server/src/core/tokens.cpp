/*
 * Issues random tokens and later finds the user behind one, keeping only a digest, a user and a
 * serial per token. Lookups hash the text they are given and search by that digest, so a token
 * cannot be read back from the store. locate() and holds_any() take no lock; the public methods
 * lock first and call them.
 */
#include "core/tokens.h"

#include <sodium.h>

#include <cstring>
#include <stdexcept>

namespace kx {
namespace {

std::string sha256(std::string_view text) {
    std::string out(crypto_hash_sha256_BYTES, '\0');
    crypto_hash_sha256(reinterpret_cast<unsigned char*>(out.data()),
                       reinterpret_cast<const unsigned char*>(text.data()), text.size());
    return out;
}

std::uint64_t bucket(const std::string& digest) {
    std::uint64_t b = 0;
    std::memcpy(&b, digest.data(), sizeof b);
    return b;
}

}  // namespace

std::string TokenStore::issue(const std::string& user) {
    // Repeated calls are fine: libsodium returns 1 when it is already set up, and only a negative
    // result is a failure.
    if (sodium_init() < 0) throw std::runtime_error("libsodium could not be initialised");
    unsigned char raw[32];
    randombytes_buf(raw, sizeof raw);
    char hex[sizeof raw * 2 + 1];
    sodium_bin2hex(hex, sizeof hex, raw, sizeof raw);
    const std::string token(hex);
    const std::string digest = sha256(token);

    std::lock_guard lock(mutex_);
    entries_.emplace(bucket(digest), Entry{digest, user, next_serial_++});
    std::size_t count = 0;
    auto oldest = entries_.end();
    // The new entry is already in, so the 65th token makes count 65 and one goes. The map's order
    // says nothing about age; the lowest serial does, and it is never the new one.
    for (auto it = entries_.begin(); it != entries_.end(); ++it) {
        if (it->second.user != user) continue;
        ++count;
        if (oldest == entries_.end() || it->second.serial < oldest->second.serial) oldest = it;
    }
    if (count > kMaxPerUser) entries_.erase(oldest);
    return token;
}

TokenStore::Map::const_iterator TokenStore::locate(std::string_view token) const {
    const std::string digest = sha256(token);
    const auto [first, last] = entries_.equal_range(bucket(digest));
    // Different digests can share their first 8 bytes, so each candidate is compared in full.
    for (auto it = first; it != last; ++it) {
        if (sodium_memcmp(it->second.digest.data(), digest.data(), digest.size()) == 0) return it;
    }
    return entries_.end();
}

std::optional<std::string> TokenStore::user_for(std::string_view token) const {
    std::lock_guard lock(mutex_);
    const auto it = locate(token);
    if (it == entries_.end()) return std::nullopt;
    return it->second.user;
}

std::optional<TokenStore::Revoked> TokenStore::revoke(std::string_view token) {
    std::lock_guard lock(mutex_);
    const auto it = locate(token);
    if (it == entries_.end()) return std::nullopt;
    Revoked out{it->second.user};
    entries_.erase(it);
    // Asked after the erase, or the revoked token would count itself.
    out.last = !holds_any(out.user);
    return out;
}

bool TokenStore::signed_in(const std::string& user) const {
    std::lock_guard lock(mutex_);
    return holds_any(user);
}

bool TokenStore::holds_any(const std::string& user) const {
    for (const auto& [bucket, entry] : entries_)
        if (entry.user == user) return true;
    return false;
}

}  // namespace kx
