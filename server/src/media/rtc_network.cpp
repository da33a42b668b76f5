/*
 * Turns command-line text into checked values, throwing std::invalid_argument with the offending
 * text when it does not fit. Ports are split at the dash and each half must be a complete number;
 * addresses go through the system's own parser and are printed back from binary, so different
 * spellings of one address end up the same.
 */
#include "media/rtc_network.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <charconv>
#include <stdexcept>

namespace kx::media {
namespace {

std::optional<std::uint16_t> port_number(std::string_view text) {
    unsigned v = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
    // The end check refuses trailing text such as "4000x". The wider `v` lets 70000 parse and then
    // fail the range check instead of wrapping to 4464.
    if (text.empty() || ec != std::errc{} || end != text.data() + text.size() || v > 65535)
        return std::nullopt;
    return static_cast<std::uint16_t>(v);
}

}  // namespace

PortRange parse_port_range(std::string_view text) {
    // The split is at the first dash, so "1-2-3" leaves "2-3" as the upper half, which port_number
    // refuses.
    const auto dash = text.find('-');
    const auto lo =
        dash == std::string_view::npos ? std::nullopt : port_number(text.substr(0, dash));
    const auto hi =
        dash == std::string_view::npos ? std::nullopt : port_number(text.substr(dash + 1));
    if (!lo || !hi) {
        throw std::invalid_argument("--rtc-ports needs MIN-MAX, for example 40000-40099 (got \"" +
                                    std::string(text) + "\")");
    }
    if (*lo < 1024 || *lo > *hi) {
        throw std::invalid_argument("--rtc-ports needs 1024 <= MIN <= MAX <= 65535 (got \"" +
                                    std::string(text) + "\")");
    }
    return {*lo, *hi};
}

std::string parse_public_address(std::string_view text) {
    const std::string s(text);
    char out[INET6_ADDRSTRLEN] = {};
    in_addr v4{};
    in6_addr v6{};
    bool usable = false;
    if (inet_pton(AF_INET, s.c_str(), &v4) == 1) {
        // In host byte order the top byte is the first number of the address, 203 for 203.0.113.7.
        const std::uint32_t a = ntohl(v4.s_addr);
        const unsigned first = a >> 24;
        // From 224 up lie multicast and the reserved range, including the broadcast address.
        usable = a != 0 && first != 127 && first < 224;
        inet_ntop(AF_INET, &v4, out, sizeof out);
    } else if (inet_pton(AF_INET6, s.c_str(), &v6) == 1) {
        // An IPv4 address written in its mapped IPv6 form is refused as well; the plain form takes
        // the branch above.
        usable = !IN6_IS_ADDR_UNSPECIFIED(&v6) && !IN6_IS_ADDR_LOOPBACK(&v6) &&
                 !IN6_IS_ADDR_MULTICAST(&v6) && !IN6_IS_ADDR_V4MAPPED(&v6);
        // Printing from binary gives the canonical form: "2001:DB8:0::1" comes back as
        // "2001:db8::1".
        inet_ntop(AF_INET6, &v6, out, sizeof out);
    } else {
        throw std::invalid_argument(
            "--public-address needs an IPv4 or IPv6 address, for example 203.0.113.7 (got \"" + s +
            "\")");
    }
    if (!usable) {
        throw std::invalid_argument("--public-address " + s +
                                    " is not an address a browser can reach (unspecified, "
                                    "loopback or multicast)");
    }
    return out;
}

std::string port_range_text(const PortRange& range) {
    return std::to_string(range.min) + "-" + std::to_string(range.max);
}

}  // namespace kx::media
