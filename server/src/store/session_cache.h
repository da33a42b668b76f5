// The sessions a server has seen, kept in memory in front of the store, so that checking a
// request's token costs a hash and a map look-up rather than a database query. A token the cache
// does not know is looked up in the store (signed in on another server, or before a restart).
// refresh() follows the store's change counter: when another writer ended sessions or renamed
// someone, every cached session is checked again. While the store cannot be reached, cached
// sessions stay valid: those signed in keep driving.
#pragma once

#include <cstdint>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "store/store.h"

namespace kx {

class SessionCache {
public:
    explicit SessionCache(Store& store);

    enum class Found { Yes, No, StoreUnavailable };
    struct Lookup {
        Found found = Found::No;
        SessionOwner owner;
    };

    // A new token (256 random bits as 64 hex digits) whose digest is stored; throws StoreError.
    std::string issue(const SessionOwner& owner);
    Lookup find(std::string_view token);
    // Ends the session in the store (nothing when unknown there). The cached entry goes even when
    // the store cannot be reached (StoreError is thrown then).
    std::optional<SessionEnd> end(std::string_view token);

    bool signed_in(const std::string& user) const;  // holds a cached session
    std::optional<std::string> display_name(const std::string& user) const;

    // When the store's change counter moved: checks every cached session again, drops the ended
    // ones and returns the users who held one and now hold no session anywhere. Throws
    // StoreError and then leaves the cache as it was.
    std::vector<std::string> refresh();

    // SHA-256 of a token as 64 hex digits, the form the store keeps.
    static std::string digest_hex(std::string_view token);

private:
    struct Entry {
        std::string digest;  // 32 raw bytes
        std::string hex;
        SessionOwner owner;
    };
    // Looked up by the digest's first 8 bytes; the full digest is then compared in constant time.
    using Map = std::unordered_multimap<std::uint64_t, Entry>;
    Map::iterator locate(const std::string& digest);  // under mutex_
    void insert(const std::string& digest, const SessionOwner& owner);

    Store& store_;
    mutable std::mutex mutex_;
    Map entries_;
    std::optional<std::int64_t> seen_changes_;  // refresh() only
    std::set<std::string> unsettled_;           // refresh() only
};

}  // namespace kx
