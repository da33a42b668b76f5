/*
 * Turns address text into one 16-byte form and does its comparing on those bytes: network
 * membership, loopback, and which hop of a forwarding chain is the client. The dotted and the
 * ::ffff: spelling of an IPv4 address therefore compare equal and print alike. Prefixes count over
 * all 128 bits, for IPv4 too. Malformed text gives nothing or false, except in client_of, which
 * falls back to the peer.
 */
#include "http/client_address.h"

#include <arpa/inet.h>

#include <algorithm>
#include <charconv>
#include <cstring>

namespace kx {
namespace {

using Bytes = std::array<std::uint8_t, 16>;

std::string_view trim(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
    return s;
}

// The address as 16 bytes (IPv4 mapped into IPv6) and whether it was written as IPv4.
std::optional<std::pair<Bytes, bool>> parse_address(std::string_view text) {
    // inet_pton needs a terminated string, which a string_view does not promise, so the text is
    // copied. INET6_ADDRSTRLEN includes the terminator, hence >=.
    if (text.empty() || text.size() >= INET6_ADDRSTRLEN) return std::nullopt;
    char buffer[INET6_ADDRSTRLEN];
    std::memcpy(buffer, text.data(), text.size());
    buffer[text.size()] = '\0';
    Bytes bytes{};
    in_addr v4{};
    if (::inet_pton(AF_INET, buffer, &v4) == 1) {
        bytes[10] = bytes[11] = 0xFF;
        std::memcpy(bytes.data() + 12, &v4, 4);
        return std::pair{bytes, true};
    }
    in6_addr v6{};
    if (::inet_pton(AF_INET6, buffer, &v6) == 1) {
        std::memcpy(bytes.data(), &v6, 16);
        return std::pair{bytes, false};
    }
    return std::nullopt;
}

bool is_v4_mapped(const Bytes& b) {
    return std::all_of(b.begin(), b.begin() + 10, [](std::uint8_t c) { return c == 0; }) &&
           b[10] == 0xFF && b[11] == 0xFF;
}

std::string address_text(const Bytes& b) {
    char text[INET6_ADDRSTRLEN];
    if (is_v4_mapped(b)) {
        ::inet_ntop(AF_INET, b.data() + 12, text, sizeof text);
    } else {
        ::inet_ntop(AF_INET6, b.data(), text, sizeof text);
    }
    return text;
}

}  // namespace

// Needs a prefix of 0 to 128. At 128 the remainder is zero, so address[16] is never read.
bool IpNetwork::contains(const Bytes& other) const {
    const int whole = prefix / 8;
    if (!std::equal(address.begin(), address.begin() + whole, other.begin())) return false;
    const int rest = prefix % 8;
    if (rest == 0) return true;
    const auto mask = static_cast<std::uint8_t>(0xFF << (8 - rest));
    return (address[whole] & mask) == (other[whole] & mask);
}

std::optional<IpNetwork> parse_network(std::string_view text) {
    const auto slash = text.find('/');
    const auto parsed = parse_address(text.substr(0, slash));
    if (!parsed) return std::nullopt;
    const auto& [bytes, v4] = *parsed;
    int prefix = v4 ? 32 : 128;
    if (slash != std::string_view::npos) {
        const std::string_view digits = text.substr(slash + 1);
        const auto [end, ec] =
            std::from_chars(digits.data(), digits.data() + digits.size(), prefix);
        // from_chars stops at the first non-digit and accepts a minus sign, so "8x" is caught by
        // the end check and "-1" by the range check.
        if (digits.empty() || digits.size() > 3 || ec != std::errc() ||
            end != digits.data() + digits.size() || prefix < 0 || prefix > (v4 ? 32 : 128)) {
            return std::nullopt;
        }
    }
    IpNetwork net;
    net.address = bytes;
    net.prefix = v4 ? prefix + 96 : prefix;
    // Bits past the prefix are cleared so that "10.1.2.3/8" means 10.0.0.0/8.
    for (int bit = net.prefix; bit < 128; ++bit) {
        net.address[bit / 8] &= static_cast<std::uint8_t>(~(0x80 >> (bit % 8)));
    }
    return net;
}

std::optional<std::string> canonical_address(std::string_view text) {
    const auto parsed = parse_address(text);
    if (!parsed) return std::nullopt;
    return address_text(parsed->first);
}

bool TrustedProxies::trusts(std::string_view address) const {
    const auto parsed = parse_address(address);
    if (!parsed) return false;
    return std::any_of(networks_.begin(), networks_.end(),
                       [&](const IpNetwork& n) { return n.contains(parsed->first); });
}

std::string TrustedProxies::client_of(std::string_view peer,
                                      const std::vector<std::string_view>& forwarded_for) const {
    const std::string peer_text = canonical_address(peer).value_or(std::string(peer));
    if (forwarded_for.empty() || !trusts(peer)) return peer_text;
    std::size_t total = 0;
    for (const auto value : forwarded_for) total += value.size() + 1;
    if (total > kMaxForwardedForBytes) return peer_text;

    std::vector<Bytes> hops;  // left to right, as the proxies appended them
    for (const auto value : forwarded_for) {
        std::size_t start = 0;
        // With <=, an empty value or a trailing comma still yields an empty entry, which fails to
        // parse. So past this loop hops holds at least one address, as front() below requires.
        while (start <= value.size()) {
            const auto comma = std::min(value.find(',', start), value.size());
            const auto parsed = parse_address(trim(value.substr(start, comma - start)));
            if (!parsed) return peer_text;  // one bad entry and none of the chain is believed
            hops.push_back(parsed->first);
            start = comma + 1;
        }
    }
    for (auto it = hops.rbegin(); it != hops.rend(); ++it) {
        const bool trusted = std::any_of(networks_.begin(), networks_.end(),
                                         [&](const IpNetwork& n) { return n.contains(*it); });
        if (!trusted) return address_text(*it);
    }
    return address_text(hops.front());
}

bool is_loopback_host(std::string_view host) {
    if (host == "localhost") return true;
    const auto parsed = parse_address(host);
    if (!parsed) return false;
    // Parsed once, on the first call that gets here; both literals are well formed, so the
    // dereference holds.
    static const IpNetwork v4_loopback = *parse_network("127.0.0.0/8");
    static const IpNetwork v6_loopback = *parse_network("::1");
    return v4_loopback.contains(parsed->first) || v6_loopback.contains(parsed->first);
}

}  // namespace kx
