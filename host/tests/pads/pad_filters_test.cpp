#include "pads/pad_filters.h"

#include <gtest/gtest.h>

#include <cmath>

namespace {

struct NormaliseCase {
    const char* what;
    std::int32_t raw, min, max;
    float expected;
};

class NormaliseAxis : public testing::TestWithParam<NormaliseCase> {};

TEST_P(NormaliseAxis, MapsRawRangeOntoMinusOneToOne) {
    const auto& c = GetParam();
    EXPECT_FLOAT_EQ(normalise_axis(c.raw, c.min, c.max), c.expected) << c.what;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, NormaliseAxis,
    testing::Values(
        // Odd span: span and offset grow by one, so the lower middle reading is exactly 0.
        NormaliseCase{"odd span, middle", 127, 0, 255, 0.0f},
        NormaliseCase{"odd span, top", 255, 0, 255, 1.0f},
        NormaliseCase{"odd span, bottom", 0, 0, 255, -1.0f + 2.0f / 256.0f},
        NormaliseCase{"16-bit middle", -1, -32768, 32767, 0.0f},
        NormaliseCase{"16-bit top", 32767, -32768, 32767, 1.0f},
        NormaliseCase{"even span, middle", 127, 0, 254, 0.0f},
        NormaliseCase{"even span, bottom", 0, 0, 254, -1.0f},
        NormaliseCase{"above range clamps", 400, 0, 255, 1.0f},
        NormaliseCase{"below range clamps", -9, 0, 255, -1.0f},
        NormaliseCase{"empty range", 5, 5, 5, 0.0f}));

TEST(UpPositive, FlipsWithoutNegativeZero) {
    EXPECT_FLOAT_EQ(up_positive(normalise_axis(32767, -32768, 32767)), -1.0f);
    const float middle = up_positive(normalise_axis(-1, -32768, 32767));
    EXPECT_EQ(middle, 0.0f);
    EXPECT_FALSE(std::signbit(middle));
    // The rest of the chain keeps it that way once the other axis leaves the dead zone.
    StickFilter stick;
    stick.set_y(middle);
    stick.set_x(0.5f);
    EXPECT_FALSE(std::signbit(stick.y()));
}

TEST(NormaliseButton, FractionOfTravelClamped) {
    EXPECT_FLOAT_EQ(normalise_button(0, 0, 32767), 0.0f);
    EXPECT_FLOAT_EQ(normalise_button(32767, 0, 32767), 1.0f);
    EXPECT_FLOAT_EQ(normalise_button(128, 0, 256), 0.5f);
    EXPECT_FLOAT_EQ(normalise_button(-5, 0, 255), 0.0f);
}

TEST(DeadZone, ZeroInsideThenRisesFromZero) {
    EXPECT_EQ(dead_zone(0.1f), 0.0f);
    EXPECT_EQ(dead_zone(-0.05f), 0.0f);
    EXPECT_NEAR(dead_zone(0.11f), 0.0111f, 1e-4);
    EXPECT_FLOAT_EQ(dead_zone(0.55f), 0.5f);
    EXPECT_FLOAT_EQ(dead_zone(-1.0f), -1.0f);
}

TEST(RadialDeadZone, UsesTheLengthOfTheVector) {
    // Each axis alone is small, but the vector is what counts.
    const StickVector inside = radial_dead_zone({0.07f, -0.07f});
    EXPECT_EQ(inside.x, 0.0f);
    EXPECT_EQ(inside.y, 0.0f);

    const StickVector edge = radial_dead_zone({0.09f, -0.09f});  // length 0.127
    EXPECT_GT(edge.x, 0.0f);
    EXPECT_LT(edge.x, 0.03f);
    EXPECT_FLOAT_EQ(edge.y, -edge.x);

    const StickVector full = radial_dead_zone({0.0f, 1.0f});
    EXPECT_FLOAT_EQ(full.y, 1.0f);
    EXPECT_EQ(full.x, 0.0f);

    const StickVector corner = radial_dead_zone({1.0f, 1.0f});  // length capped at 1
    EXPECT_FLOAT_EQ(corner.x, 1.0f);
    EXPECT_FLOAT_EQ(corner.y, 1.0f);
}

TEST(StickFilter, OneAxisCrossingTheEdgeMovesBoth) {
    StickFilter stick;
    stick.set_x(0.09f);
    EXPECT_EQ(stick.x(), 0.0f);
    stick.set_y(0.09f);  // now the vector is outside the circle
    EXPECT_GT(stick.x(), 0.0f);
    EXPECT_FLOAT_EQ(stick.x(), stick.y());
}

TEST(StickFilter, DiscardsChangesBelowJitterButNotReturnToZero) {
    StickFilter stick;
    stick.set_x(0.5f);
    const float held = stick.x();
    EXPECT_FLOAT_EQ(held, 0.4f / 0.9f);
    stick.set_x(0.505f);  // 0.0056 after scaling
    EXPECT_EQ(stick.x(), held);
    stick.set_x(0.52f);  // 0.022 after scaling
    EXPECT_GT(stick.x(), held);
    stick.set_x(0.0f);
    EXPECT_EQ(stick.x(), 0.0f);
}

TEST(Jitter, RuleOnHeldValue) {
    EXPECT_TRUE(is_jitter(0.5f, 0.505f));
    EXPECT_TRUE(is_jitter(0.0f, 0.009f));
    EXPECT_FALSE(is_jitter(0.5f, 0.52f));
    EXPECT_FALSE(is_jitter(0.005f, 0.0f));  // a return to rest always goes through
}

TEST(AnalogueButtonFilter, PressesAtThreeQuartersReleasesAtSixtyFivePercent) {
    AnalogueButtonFilter trigger;
    // Inputs are raw fractions; the dead zone rescales them first: v' = (v - 0.1) / 0.9.
    struct Step {
        float input;
        bool pressed;
    };
    const Step steps[] = {
        {0.70f, false},  // 0.667
        {0.78f, true},   // 0.756
        {0.72f, true},   // 0.689: still held above the release point
        {0.68f, false},  // 0.644
        {0.74f, false},  // 0.711: below the press point again
        {1.00f, true},  {0.00f, false},
    };
    for (const auto& step : steps) {
        trigger.set(step.input);
        EXPECT_EQ(trigger.pressed(), step.pressed) << "input " << step.input;
    }
    EXPECT_EQ(trigger.value(), 0.0f);
    trigger.set(0.05f);  // inside the dead zone
    EXPECT_EQ(trigger.value(), 0.0f);
}

}  // namespace
