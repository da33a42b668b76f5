#include "media/playout_delay.h"

#include <gtest/gtest.h>

namespace kx::media {
namespace {

// 12 bits each in 10 ms units, the minimum first: {min >> 4, (min & 0xF) << 4 | max >> 8,
// max & 0xFF}.
TEST(PlayoutDelay, BytesHoldTheMinimumAndMaximumInTenMillisecondUnits) {
    struct Case {
        int min_ms, max_ms;
        std::array<std::uint8_t, 3> bytes;
    };
    for (const Case& c : {
             Case{0, 0, {0x00, 0x00, 0x00}}, Case{100, 200, {0x00, 0xA0, 0x14}},  // 10 and 20 units
             Case{19, 29, {0x00, 0x10, 0x02}},                                    // rounded down
             Case{40950, 40950, {0xFF, 0xFF, 0xFF}},
             Case{99999, -5, {0xFF, 0xF0, 0x00}},  // clamped to what 12 bits hold
         })
        EXPECT_EQ(playout_delay_bytes(c.min_ms, c.max_ms), c.bytes) << c.min_ms << " " << c.max_ms;
}

}  // namespace
}  // namespace kx::media
