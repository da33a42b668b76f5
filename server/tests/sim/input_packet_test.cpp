/*
 * Covers the reading of a 22-byte gamepad packet into numbers and the comparison of its 16-bit
 * counters. The parsing tests start from one good packet, kExample, and alter bytes in copies of
 * it, so a changed outcome comes from those bytes. The counter test calls seq_newer directly and
 * needs no packet.
 */
#include "sim/input_packet.h"

#include <gtest/gtest.h>

#include <vector>

namespace kx::sim {
namespace {

using Bytes = std::vector<std::uint8_t>;

// gamepad1, counter 5, clock 123456 ms, lx 0.5, ly -1, buttons South+START.
const Bytes kExample = {0xB2, 0x01, 0x05, 0x00, 0x40, 0xE2, 0x01, 0x00, 0x00, 0x40, 0x01,
                        0x80, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x81, 0x00};

// Numbers are stored low byte first: 40 E2 01 00 reads as 0x0001E240, which is 123456.
TEST(InputPacket, ReadsEveryField) {
    auto p = parse_input_packet(kExample);
    ASSERT_TRUE(p);
    EXPECT_EQ(p->pad_no, 1);
    EXPECT_EQ(p->seq, 5);
    EXPECT_EQ(p->time_ms, 123456u);
    // Sticks are signed 16-bit values divided by 32767. 0x4000 is 16384, a little over one half,
    // and 0x8001 is -32767, exactly -1.
    EXPECT_FLOAT_EQ(p->pad.lx, 16384.0f / 32767.0f);
    EXPECT_FLOAT_EQ(p->pad.ly, -1.0f);
    EXPECT_EQ(p->pad.rx, 0.0f);
    EXPECT_EQ(p->pad.buttons, kSouth | kStart);
    EXPECT_TRUE(p->pad.pressed(kStart));
    EXPECT_FALSE(p->pad.pressed(kEast));
}

TEST(InputPacket, ReadsUpperRangesAndSecondPad) {
    Bytes b = kExample;
    b[1] = 2;
    b[2] = 0xFF, b[3] = 0xFF;                            // seq 65535
    b[4] = 0xFF, b[5] = 0xFF, b[6] = 0xFF, b[7] = 0xFF;  // time_ms 2^32-1
    b[16] = 0xFF, b[17] = 0x7F;                          // lt +32767
    b[18] = 0x00, b[19] = 0x80;                          // rt -32768 (never sent) reads as -1
    b[20] = 0x00, b[21] = 0x80;                          // bit 15
    auto p = parse_input_packet(b);
    ASSERT_TRUE(p);
    EXPECT_EQ(p->pad_no, 2);
    EXPECT_EQ(p->seq, 65535);
    EXPECT_EQ(p->time_ms, 0xFFFFFFFFu);
    EXPECT_FLOAT_EQ(p->pad.lt, 1.0f);
    // Plain division would give about -1.00003, outside the tolerance of this comparison, so the
    // result has to be limited to -1.
    EXPECT_FLOAT_EQ(p->pad.rt, -1.0f);
    EXPECT_EQ(p->pad.buttons, 0x8000);
}

TEST(InputPacket, RefusesAnythingElse) {
    struct Case {
        const char* what;
        Bytes bytes;
    };
    // The length must match exactly; a byte too many is refused just like a byte too few.
    Bytes shorter(kExample.begin(), kExample.end() - 1);
    Bytes longer = kExample;
    longer.push_back(0);
    Bytes kind = kExample;
    kind[0] = 0xB3;
    Bytes pad0 = kExample;
    pad0[1] = 0;
    Bytes pad3 = kExample;
    pad3[1] = 3;
    const Case cases[] = {
        {"empty", {}},        {"one byte", {0xB2}}, {"21 bytes", shorter}, {"23 bytes", longer},
        {"wrong kind", kind}, {"padNo 0", pad0},    {"padNo 3", pad3},
    };
    for (const Case& c : cases) EXPECT_FALSE(parse_input_packet(c.bytes)) << c.what;
}

TEST(InputPacket, SequenceComparisonWraps) {
    struct Case {
        std::uint16_t a, b;
        bool newer;
    };
    // a is newer when a - b, taken modulo 65536, lies from 1 to 32767. For 3 against 65530 that is
    // 9, so 3 is newer; a distance of 32768 is exactly half the circle and counts as not newer.
    const Case cases[] = {
        {1, 0, true},     {0, 1, false},     {5, 5, false},    {0, 65535, true},
        {3, 65530, true}, {65530, 3, false}, {32767, 0, true}, {32768, 0, false},
    };
    for (const Case& c : cases) EXPECT_EQ(seq_newer(c.a, c.b), c.newer) << c.a << " vs " << c.b;
}

}  // namespace
}  // namespace kx::sim
