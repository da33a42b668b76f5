// Bearer tokens: 256 random bits, shown once as 64 hex digits, kept only as SHA-256 digests and
// checked with a constant-time comparison.
#pragma once

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

namespace kx {

class TokenStore {
public:
    // Oldest tokens of a user are dropped beyond this many, so repeated sign-ins stay bounded.
    static constexpr std::size_t kMaxPerUser = 64;

    struct Revoked {
        std::string user;
        bool last = false;  // the user holds no token any more
    };

    std::string issue(const std::string& user);
    std::optional<std::string> user_for(std::string_view token) const;
    // Nothing when the token is unknown.
    std::optional<Revoked> revoke(std::string_view token);
    bool signed_in(const std::string& user) const;

private:
    struct Entry {
        std::string digest;  // 32 bytes
        std::string user;
        std::uint64_t serial;
    };
    // Looked up by the digest's first 8 bytes; the full digest is then compared in constant time.
    using Map = std::unordered_multimap<std::uint64_t, Entry>;
    Map::const_iterator locate(std::string_view token) const;
    bool holds_any(const std::string& user) const;  // under mutex_

    mutable std::mutex mutex_;
    Map entries_;
    std::uint64_t next_serial_ = 0;
};

}  // namespace kx
