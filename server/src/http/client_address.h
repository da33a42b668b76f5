// Who the client of a request is: the peer's address, or behind a trusted reverse proxy the
// address the proxy names in X-Forwarded-For. Only peers in a configured network may name
// another address, so no client can forge its own.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kx {

// An IPv4 or IPv6 network. IPv4 is kept as its IPv4-mapped IPv6 form (::ffff:a.b.c.d), so
// "10.0.0.0/8" also matches a peer seen on an IPv6 socket as ::ffff:10.1.2.3.
struct IpNetwork {
    std::array<std::uint8_t, 16> address{};
    int prefix = 128;  // bits of `address` that must match

    bool contains(const std::array<std::uint8_t, 16>& other) const;
};

// "ADDR" or "ADDR/PREFIX", IPv4 or IPv6 (no brackets, no zone); nothing when malformed or when
// the prefix is out of range (0-32 for IPv4, 0-128 for IPv6).
std::optional<IpNetwork> parse_network(std::string_view text);

// An address in the form the limits and the log use: IPv4 dotted, IPv6 in its canonical
// text; nothing when `text` is not an address.
std::optional<std::string> canonical_address(std::string_view text);

// X-Forwarded-For longer than this is ignored whole: no real chain of proxies comes near it.
inline constexpr std::size_t kMaxForwardedForBytes = 1024;

class TrustedProxies {
public:
    TrustedProxies() = default;
    explicit TrustedProxies(std::vector<IpNetwork> networks) : networks_(std::move(networks)) {}

    bool empty() const { return networks_.empty(); }
    bool trusts(std::string_view address) const;

    // The client behind `peer`. `forwarded_for` holds the X-Forwarded-For values in the order
    // they came (a proxy may send the header more than once). Unless the peer is trusted, or the
    // header is empty, overlong or holds anything but addresses, that is the peer itself.
    // Otherwise the right-most entry that is not itself a trusted proxy; when all are trusted, the
    // left-most (the farthest hop any proxy saw).
    std::string client_of(std::string_view peer,
                          const std::vector<std::string_view>& forwarded_for) const;

private:
    std::vector<IpNetwork> networks_;
};

// True for loopback listening addresses (127.0.0.0/8, ::1, "localhost"): nothing on a network
// reaches them. "0.0.0.0" and "::" listen on every interface, so they are not.
bool is_loopback_host(std::string_view host);

}  // namespace kx
