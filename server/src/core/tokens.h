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

    std::string issue(const std::string& user);
    std::optional<std::string> user_for(std::string_view token) const;
    bool revoke(std::string_view token);

private:
    struct Entry {
        std::string digest;  // 32 bytes
        std::string user;
        std::uint64_t serial;
    };
    // Looked up by the digest's first 8 bytes; the full digest is then compared in constant time.
    using Map = std::unordered_multimap<std::uint64_t, Entry>;
    Map::const_iterator locate(std::string_view token) const;

    mutable std::mutex mutex_;
    Map entries_;
    std::uint64_t next_serial_ = 0;
};

}  // namespace kx
