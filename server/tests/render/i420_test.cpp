// Drawn frames reach the encoder with the colours they were drawn in.
#include "render/i420.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

namespace kx::render {
namespace {

TEST(I420, KeepsEachColourWhereItWasDrawn) {
    // Left half red, right half blue, bottom row of blocks white, in cairo's BGRx byte order.
    constexpr int w = 8, h = 4;
    std::vector<std::uint8_t> bgrx(w * h * 4);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            std::uint8_t* p = &bgrx[(y * w + x) * 4];
            const bool white = y >= 2, red = x < w / 2;
            p[0] = white || !red ? 255 : 0;  // B
            p[1] = white ? 255 : 0;          // G
            p[2] = white || red ? 255 : 0;   // R
        }
    std::vector<std::uint8_t> ys(w * h), us(w * h / 4), vs(w * h / 4);
    ASSERT_TRUE(
        to_i420(bgrx.data(), w * 4, w, h, {ys.data(), w, us.data(), w / 2, vs.data(), w / 2}));

    // BT.601 studio range: red Y 82 U 90 V 240, blue Y 41 U 240 V 110, white Y 235 U V 128.
    struct Expect {
        int x, y, Y, U, V;
    } cases[] = {{1, 0, 82, 90, 240}, {6, 1, 41, 240, 110}, {3, 3, 235, 128, 128}};
    for (const Expect& e : cases) {
        SCOPED_TRACE(testing::Message() << "pixel " << e.x << "," << e.y);
        EXPECT_NEAR(ys[e.y * w + e.x], e.Y, 2);
        EXPECT_NEAR(us[(e.y / 2) * (w / 2) + e.x / 2], e.U, 2);
        EXPECT_NEAR(vs[(e.y / 2) * (w / 2) + e.x / 2], e.V, 2);
    }
}

TEST(I420, HalvesByAveragingEachBlock) {
    // Left half a one-pixel checker of 0 and 200 (fine detail that point sampling would turn
    // into a solid 0 or 200), right half a flat 50; the colour planes flat and distinct.
    constexpr int w = 8, h = 4;
    std::vector<std::uint8_t> ys(w * h), us(w * h / 4, 90), vs(w * h / 4, 240);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) ys[y * w + x] = x >= w / 2 ? 50 : (x + y) % 2 ? 200 : 0;
    std::vector<std::uint8_t> oy(w * h / 4), ou(w * h / 16), ov(w * h / 16);
    ASSERT_TRUE(scale_i420({ys.data(), w, us.data(), w / 2, vs.data(), w / 2}, w, h,
                           {oy.data(), w / 2, ou.data(), w / 4, ov.data(), w / 4}, w / 2, h / 2));

    for (int y = 0; y < h / 2; ++y)
        for (int x = 0; x < w / 2; ++x) {
            SCOPED_TRACE(testing::Message() << "pixel " << x << "," << y);
            EXPECT_NEAR(oy[y * (w / 2) + x], x >= w / 4 ? 50 : 100, 1);
        }
    for (std::uint8_t u : ou) EXPECT_EQ(u, 90);
    for (std::uint8_t v : ov) EXPECT_EQ(v, 240);
}

}  // namespace
}  // namespace kx::render
