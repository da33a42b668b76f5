/*
 * Tells which user a session token belongs to, from memory first and from the store second. A
 * token is hashed on entry and only its digest goes further: raw for the map in memory, as hex
 * towards the store. issue() and find() add entries, while end() and refresh() take them out.
 * mutex_ guards the map alone and is released before each call to the store, so a slow query does
 * not hold up tokens already cached. refresh() keeps its own state outside that lock, so it must
 * not run in two threads at once.
 */
#include "store/session_cache.h"

#include <sodium.h>

#include <algorithm>
#include <cstring>
#include <set>
#include <stdexcept>

namespace kx {
namespace {

std::string sha256(std::string_view text) {
    std::string out(crypto_hash_sha256_BYTES, '\0');
    crypto_hash_sha256(reinterpret_cast<unsigned char*>(out.data()),
                       reinterpret_cast<const unsigned char*>(text.data()), text.size());
    return out;
}

std::string hex(const std::string& raw) {
    // One byte more than the digits, because sodium_bin2hex also writes a terminating NUL: 32 raw
    // bytes need 65, and pop_back() then leaves 64.
    std::string out(raw.size() * 2 + 1, '\0');
    sodium_bin2hex(out.data(), out.size(), reinterpret_cast<const unsigned char*>(raw.data()),
                   raw.size());
    out.pop_back();
    return out;
}

std::uint64_t bucket(const std::string& digest) {
    std::uint64_t b = 0;
    // Taken in the machine's byte order, which is enough for a key that stays in this process. The
    // digest must hold at least 8 bytes; a SHA-256 has 32.
    std::memcpy(&b, digest.data(), sizeof b);
    return b;
}

}  // namespace

SessionCache::SessionCache(Store& store) : store_(store) {
    // sodium_init() returns 1 when the library is already initialised, so only a negative result
    // is a failure.
    if (sodium_init() < 0) throw std::runtime_error("libsodium could not be initialised");
}

std::string SessionCache::digest_hex(std::string_view token) { return hex(sha256(token)); }

SessionCache::Map::iterator SessionCache::locate(const std::string& digest) {
    // Different digests may share their first 8 bytes, so the whole range is walked and a match
    // needs all 32 bytes.
    const auto [first, last] = entries_.equal_range(bucket(digest));
    for (auto it = first; it != last; ++it) {
        if (sodium_memcmp(it->second.digest.data(), digest.data(), digest.size()) == 0) return it;
    }
    return entries_.end();
}

void SessionCache::insert(const std::string& digest, const SessionOwner& owner) {
    std::lock_guard lock(mutex_);
    // Two threads can miss the same token in find() and both arrive here. The second only updates
    // the owner, which keeps one entry per digest; end() and refresh() rely on that, as they erase
    // a single one.
    const auto it = locate(digest);
    if (it != entries_.end()) {
        it->second.owner = owner;
        return;
    }
    entries_.emplace(bucket(digest), Entry{digest, hex(digest), owner});
}

std::string SessionCache::issue(const SessionOwner& owner) {
    unsigned char raw[32];
    randombytes_buf(raw, sizeof raw);
    const std::string token = hex(std::string(reinterpret_cast<const char*>(raw), sizeof raw));
    const std::string digest = sha256(token);
    // The store comes first: when it throws, nothing is cached and no token is handed out.
    store_.add_session(hex(digest), owner.user);
    insert(digest, owner);
    return token;
}

SessionCache::Lookup SessionCache::find(std::string_view token) {
    const std::string digest = sha256(token);
    {
        std::lock_guard lock(mutex_);
        const auto it = locate(digest);
        if (it != entries_.end()) return {Found::Yes, it->second.owner};
    }
    std::optional<SessionOwner> owner;
    try {
        owner = store_.session(hex(digest));
    } catch (const StoreError&) {
        return {Found::StoreUnavailable, {}};
    }
    // An unknown token is not remembered, so asking for it again queries the store again.
    if (!owner) return {Found::No, {}};
    insert(digest, *owner);
    return {Found::Yes, *owner};
}

std::optional<SessionEnd> SessionCache::end(std::string_view token) {
    const std::string digest = sha256(token);
    {
        std::lock_guard lock(mutex_);
        if (const auto it = locate(digest); it != entries_.end()) entries_.erase(it);
    }
    return store_.end_session(hex(digest));
}

bool SessionCache::signed_in(const std::string& user) const {
    std::lock_guard lock(mutex_);
    return std::any_of(entries_.begin(), entries_.end(),
                       [&](const auto& e) { return e.second.owner.user == user; });
}

std::optional<std::string> SessionCache::display_name(const std::string& user) const {
    std::lock_guard lock(mutex_);
    for (const auto& [b, e] : entries_) {
        if (e.owner.user == user) return e.owner.display_name;
    }
    return std::nullopt;
}

std::vector<std::string> SessionCache::refresh() {
    const std::int64_t changes = store_.changes();
    // seen_changes_ is empty until a refresh has completed, and an empty optional equals no
    // number, so the first call checks everything.
    if (seen_changes_ == changes) return {};
    // The counter is read first: a change made while the sessions are checked moves it again,
    // and the next refresh checks them once more.
    std::vector<std::pair<std::string, std::string>> cached;  // digest, hex
    {
        // Copied out so that the queries below run without the lock. Entries may come and go
        // meanwhile, hence the new locate() for each digest afterwards.
        std::lock_guard lock(mutex_);
        for (const auto& [b, e] : entries_) cached.emplace_back(e.digest, e.hex);
    }
    std::vector<std::pair<std::string, std::optional<SessionOwner>>> checked;
    for (const auto& [digest, hex_digest] : cached) {
        checked.emplace_back(digest, store_.session(hex_digest));
    }
    // Users who lost a cached session, with those a failed refresh left unsettled.
    std::set<std::string> left(unsettled_.begin(), unsettled_.end());
    {
        std::lock_guard lock(mutex_);
        for (const auto& [digest, owner] : checked) {
            const auto it = locate(digest);
            if (it == entries_.end()) continue;
            if (owner) {
                it->second.owner = *owner;
            } else {
                left.insert(it->second.owner.user);
                entries_.erase(it);
            }
        }
        // A user with another cached session is still signed in: with two sessions and one ended,
        // the loop above adds the name and this line takes it out again.
        for (const auto& [b, e] : entries_) left.erase(e.owner.user);
    }
    // Saved before has_session() can throw. The entries are already erased by then, so a later
    // refresh could not find these users from the map. seen_changes_ is set last for the same
    // reason: until then the next call does not return early.
    unsettled_ = left;
    std::vector<std::string> gone;
    for (const std::string& user : left) {
        if (!store_.has_session(user)) gone.push_back(user);
    }
    unsettled_.clear();
    seen_changes_ = changes;
    return gone;
}

}  // namespace kx
