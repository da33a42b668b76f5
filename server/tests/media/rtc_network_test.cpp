/*
 * Pins down which texts two parsers accept, one for a port range and one for an address. Accepted
 * texts are compared with the parsed value, and each text in the list of bad ones must throw
 * std::invalid_argument.
 */
#include "media/rtc_network.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

namespace kx::media {
namespace {

TEST(RtcNetwork, PortRanges) {
    const PortRange r = parse_port_range("40000-40099");
    EXPECT_EQ(r.min, 40000);
    EXPECT_EQ(r.max, 40099);
    // Both ends count: 40099 - 40000 + 1 = 100, so a range with equal ends still holds one port.
    EXPECT_EQ(r.size(), 100u);
    EXPECT_EQ(parse_port_range("50000-50000").size(), 1u);
    EXPECT_EQ(parse_port_range("1024-65535").size(), 64512u);
    for (const char* bad : {"", "40000", "40000-", "-40000", "40000:40099", "40099-40000", "0-100",
                            "1023-2000", "40000-65536", "4e4-40099", "40000-40099x", " 40000-40099",
                            "40000--40099", "-1-40099", "40000-40099-40100"}) {
        // ADD_FAILURE records a failure without leaving the test, so one run names every text that
        // was wrongly accepted.
        try {
            parse_port_range(bad);
            ADD_FAILURE() << "accepted \"" << bad << "\"";
        } catch (const std::invalid_argument& e) {
            // The message has to name the option, so whoever typed the bad value knows which
            // setting to correct.
            EXPECT_NE(std::string(e.what()).find("--rtc-ports"), std::string::npos) << e.what();
        }
    }
}

TEST(RtcNetwork, PublicAddresses) {
    EXPECT_EQ(parse_public_address("203.0.113.7"), "203.0.113.7");
    EXPECT_EQ(parse_public_address("10.212.0.1"), "10.212.0.1");
    // The result is the rewritten form, in lower case with the zeros folded, not the input text.
    EXPECT_EQ(parse_public_address("2001:DB8:0:0::7"), "2001:db8::7") << "canonical text";
    for (const char* bad :
         {"", "example.org", "203.0.113.7:8040", "[2001:db8::7]", "203.0.113", "203.0.113.256",
          "0.0.0.0", "127.0.0.1", "::", "::1", "224.0.0.1", "ff02::1", "::ffff:203.0.113.7",
          "203.0.113.7/24", "fe80::1%eth0", " 203.0.113.7"}) {
        try {
            parse_public_address(bad);
            ADD_FAILURE() << "accepted \"" << bad << "\"";
        } catch (const std::invalid_argument& e) {
            EXPECT_NE(std::string(e.what()).find("--public-address"), std::string::npos)
                << e.what();
        }
    }
}

}  // namespace
}  // namespace kx::media
