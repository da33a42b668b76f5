// Where the media sockets live and what address the browser must use for them: a fixed port
// range (so a firewall can be opened for exactly that) and the public addresses of a machine
// behind one-to-one NAT. Plain C++: parsing of the command line's values.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kx::media {

struct PortRange {
    std::uint16_t min = 0, max = 0;
    // Each connection takes one UDP and one TCP port per local address: a range of N ports
    // carries N connections at once.
    std::size_t size() const { return std::size_t{max} - min + 1; }
};

struct RtcNetwork {
    std::vector<std::string> public_addresses;  // canonical text; empty: the local addresses
    std::optional<PortRange> ports;             // none: any port the system gives
};

// The range as --rtc-ports gives it: "MIN-MAX".
std::string port_range_text(const PortRange& range);
// "MIN-MAX", both 1024 to 65535 and MIN <= MAX. Throws std::invalid_argument naming --rtc-ports.
PortRange parse_port_range(std::string_view text);
// An IPv4 or IPv6 address (no port, no brackets, no zone), in its canonical text form; throws
// std::invalid_argument naming --public-address. Unspecified, loopback and multicast addresses
// are refused: no browser could reach the server there.
std::string parse_public_address(std::string_view text);

}  // namespace kx::media
