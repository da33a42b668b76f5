/*
 * Checks that a packet's transport-wide sequence number is read from its raw bytes, and that a
 * send time is found again by that number. Packets are built by hand, so a row can spoil one
 * property of a good packet and expect nothing back. The second test stamps numbers in sending
 * order, then looks back from the newest.
 */
#include "media/link/departures.h"

#include <gtest/gtest.h>

#include <vector>

namespace kx::media {
namespace {

using Bytes = std::vector<std::uint8_t>;

// An RTP header (payload type `pt`, no CSRCs) with the one-byte extension block `block` (its
// elements, padded to whole words), then a payload.
Bytes rtp(int pt, Bytes block) {
    Bytes p{0x90, std::uint8_t(pt), 0, 1, 0, 0, 0, 0, 0xAA, 0xBB, 0xCC, 0xDD};
    while (block.size() % 4) block.push_back(0);
    p.insert(p.end(), {0xBE, 0xDE, 0, std::uint8_t(block.size() / 4)});
    p.insert(p.end(), block.begin(), block.end());
    p.insert(p.end(), {0x9D, 0x01, 0x2A});
    return p;
}

TEST(Departures, ThePacketsTransportWideNumberIsReadFromItsClearHeader) {
    struct Case {
        const char* what;
        Bytes packet;
        std::optional<std::uint16_t> seq;
    };
    Bytes truncated = rtp(96, {0x41, 0x12, 0x34});
    // Leaves 12 header bytes, 4 of extension header and 1 of the block: the element's 0x41 (id 4,
    // two data bytes) without its number.
    truncated.resize(17);
    Bytes rtcp = rtp(96, {0x41, 0x12, 0x34});
    rtcp[1] = 200;  // a sender report, under bundling on the same socket
    for (const Case& c : {
             Case{"alone", rtp(96, {0x41, 0x12, 0x34}), 0x1234},
             Case{"after padding and another element",
                  rtp(118, {0x00, 0x52, 0, 0, 0, 0x41, 0xBE, 0xEF}), 0xBEEF},
             Case{"not there", rtp(96, {0x52, 0x01, 0x02, 0x03}), std::nullopt},
             Case{"RTCP", rtcp, std::nullopt},
             Case{"DTLS", Bytes{22, 0xFE, 0xFD, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0},
                  std::nullopt},
             Case{"cut short", truncated, std::nullopt},
         })
        EXPECT_EQ(transport_seq_of(c.packet, 4), c.seq) << c.what;
}

TEST(Departures, RemembersTheLastFewThousandPackets) {
    Departures d;
    // The numbers wrap at 65536, so 0 to 4463 are stamped twice: 69999 becomes 4463 and must give
    // the later time.
    for (int i = 0; i < 70000; ++i) d.stamp(std::uint16_t(i), i * 1000);
    EXPECT_EQ(d.left_at(std::uint16_t(69999)), 69999 * 1000);
    EXPECT_EQ(d.left_at(std::uint16_t(69999 - 4000)), (69999 - 4000) * 1000);
    EXPECT_FALSE(d.left_at(std::uint16_t(69999 - 5000))) << "overwritten by a later one";
}

}  // namespace
}  // namespace kx::media
