// Each station sees the field from its own wall, with its own robot marked.
#include "render/field_renderer.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

namespace kx::render {
namespace {

struct Pixel {
    int r, g, b;
};

class Frame {
public:
    explicit Frame(sim::Slot viewer, const sim::World& w) : data_(kFrameWidth * kFrameHeight * 4) {
        FieldRenderer view(viewer);
        view.draw(w, {"TELEOP", 90'000, true, false}, data_.data(), kFrameWidth * 4);
    }
    Pixel at(int x, int y) const {
        const std::uint8_t* p = &data_[(y * kFrameWidth + x) * 4];
        return {p[2], p[1], p[0]};  // BGRx
    }
    // Centre of the own-robot mark's pixels in the field area.
    std::pair<double, double> mark() const {
        double sx = 0, sy = 0, n = 0;
        for (int y = 66; y < kFrameHeight; ++y)
            for (int x = 318; x < 962; ++x) {
                const Pixel p = at(x, y);
                if (p.r > 215 && p.g > 215 && p.b < 170) sx += x, sy += y, ++n;
            }
        return {sx / n, sy / n};
    }

private:
    std::vector<std::uint8_t> data_;
};

TEST(FieldRenderer, OwnWallAtTheBottomAndOwnRobotMarked) {
    sim::World w;
    struct Case {
        sim::Slot viewer;
        bool red_bottom;
        bool mark_left;
    };
    const Case cases[] = {{sim::Slot::Red1, true, true},
                          {sim::Slot::Red2, true, false},
                          {sim::Slot::Blue1, false, true},
                          {sim::Slot::Blue2, false, false}};
    for (const Case& c : cases) {
        const Frame f(c.viewer, w);
        const Pixel bottom = f.at(640, 714);
        EXPECT_EQ(bottom.r > bottom.b, c.red_bottom) << sim::slot_name(c.viewer);
        const auto [x, y] = f.mark();
        EXPECT_EQ(x < 640, c.mark_left) << sim::slot_name(c.viewer);
        EXPECT_GT(y, 560) << "near its own wall: " << sim::slot_name(c.viewer);
    }
}

TEST(FieldRenderer, MarkFollowsTheRobot) {
    sim::World w;
    const auto start = Frame(sim::Slot::Blue1, w).mark();
    std::array<sim::Command, 4> c{};
    c[sim::index(sim::Slot::Blue1)].vx = -1;
    for (int i = 0; i < 60; ++i) w.step(c);
    const auto moved = Frame(sim::Slot::Blue1, w).mark();
    // Field -x is the Blue drivers' right: the mark moves right on their screen.
    EXPECT_GT(moved.first - start.first, 40);
    EXPECT_NEAR(moved.second, start.second, 1.0);
}

}  // namespace
}  // namespace kx::render

namespace kx::render {
namespace {

// Frames drawn again into a reused buffer leave no trace of the previous frame.
TEST(FieldRenderer, ReusedBufferMatchesAFreshDraw) {
    sim::World w;
    const Overlay overlay{"TELEOP", 61'000, true, false};
    FieldRenderer reused(sim::Slot::Red1);
    std::vector<std::uint8_t> buffer(kFrameWidth * kFrameHeight * 4);
    reused.draw(w, overlay, buffer.data(), kFrameWidth * 4);
    std::array<sim::Command, 4> c{};
    c[sim::index(sim::Slot::Red1)].vy = 1;
    c[sim::index(sim::Slot::Red1)].turn = 1;
    for (int i = 0; i < 60; ++i) w.step(c);
    reused.draw(w, overlay, buffer.data(), kFrameWidth * 4);

    std::vector<std::uint8_t> fresh(buffer.size());
    FieldRenderer(sim::Slot::Red1).draw(w, overlay, fresh.data(), kFrameWidth * 4);
    EXPECT_TRUE(buffer == fresh);
}

}  // namespace
}  // namespace kx::render
