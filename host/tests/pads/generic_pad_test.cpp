// A joystick without a mapping, read through the generic layout: from raw numbered readings
// to the record the page gets.

#include "pads/generic_pad.h"

#include <gtest/gtest.h>

#include "pads/device_snapshot.h"
#include "pads/generic_layout.h"

namespace {

// A generic pad with every numbered control the layout uses.
GenericPad full_pad() {
    return GenericPad("Generic USB Joystick", {.axes = 6, .buttons = 17, .hats = 1});
}

struct ButtonCase {
    int number;
    std::uint16_t bits;
};

class GenericPadButton : public testing::TestWithParam<ButtonCase> {};

TEST_P(GenericPadButton, SetsTheBitOfItsStandardPosition) {
    GenericPad pad = full_pad();
    pad.on_button(GetParam().number, true);
    const PadSnapshot s = snapshot(0, pad);
    EXPECT_EQ(s.buttons, GetParam().bits);
    EXPECT_EQ(s.start_pressed, GetParam().number == 9);
    pad.on_button(GetParam().number, false);
    EXPECT_EQ(snapshot(0, pad).buttons, 0);
}

INSTANTIATE_TEST_SUITE_P(Numbers, GenericPadButton,
                         testing::Values(ButtonCase{0, 1}, ButtonCase{1, 2}, ButtonCase{2, 4},
                                         ButtonCase{3, 8}, ButtonCase{4, 16}, ButtonCase{5, 32},
                                         ButtonCase{6, 0}, ButtonCase{7, 0}, ButtonCase{8, 64},
                                         ButtonCase{9, 128}, ButtonCase{10, 512},
                                         ButtonCase{11, 1024}, ButtonCase{12, 2048},
                                         ButtonCase{13, 4096}, ButtonCase{14, 8192},
                                         ButtonCase{15, 16384}, ButtonCase{16, 256}));

struct HatCase {
    std::uint8_t position;
    std::uint16_t bits;
};

class GenericPadHat : public testing::TestWithParam<HatCase> {};

TEST_P(GenericPadHat, HatZeroIsTheDPad) {
    GenericPad pad("Pad", {.axes = 2, .buttons = 10, .hats = 2});
    pad.on_hat(0, GetParam().position);
    EXPECT_EQ(snapshot(0, pad).buttons, GetParam().bits);
    pad.on_hat(1, kHatUp);  // a second hat is not the D-pad
    EXPECT_EQ(snapshot(0, pad).buttons, GetParam().bits);
}

INSTANTIATE_TEST_SUITE_P(Positions, GenericPadHat,
                         testing::Values(HatCase{0, 0}, HatCase{kHatUp, 2048},
                                         HatCase{kHatDown, 4096}, HatCase{kHatLeft, 8192},
                                         HatCase{kHatRight, 16384},
                                         HatCase{kHatUp | kHatRight, 2048 | 16384},
                                         HatCase{kHatDown | kHatLeft, 4096 | 8192}));

TEST(GenericPad, AxesAreSticksWithUpPositiveAndZTriggers) {
    GenericPad pad = full_pad();
    pad.on_axis(0, 32767);
    pad.on_axis(1, 32767);  // down on the joystick
    pad.on_axis(2, -16384);
    pad.on_axis(3, -32768);  // up on the joystick
    pad.on_axis(4, -32768);  // left trigger at rest
    pad.on_axis(5, 32767);   // right trigger in full
    pad.on_axis(6, 32767);   // not in the layout
    PadSnapshot s = snapshot(0, pad);
    EXPECT_FLOAT_EQ(s.lx, 1.0f);
    EXPECT_FLOAT_EQ(s.ly, -1.0f);
    EXPECT_NEAR(s.rx, -0.5f, 0.03f);
    EXPECT_NEAR(s.ry, 1.0f, 1e-4f);
    EXPECT_EQ(s.lt, 0.0f);
    EXPECT_EQ(s.rt, 1.0f);

    // A Z axis counts over its upper half only, past the dead zone: (0.5 - 0.1) / 0.9.
    pad.on_axis(4, 16384);
    EXPECT_NEAR(snapshot(0, pad).lt, 0.444f, 1e-3f);
    // A trigger button wins over a Z axis.
    pad.on_button(6, true);
    EXPECT_EQ(snapshot(0, pad).lt, 1.0f);
}

TEST(GenericPad, MissingControlsReadAsAbsentOrZero) {
    // A small pad: one stick, four buttons, no hat.
    GenericPad pad("Tiny Pad", {.axes = 2, .buttons = 4, .hats = 0});
    pad.on_axis(2, 32767);
    pad.on_axis(4, 32767);
    pad.on_button(9, true);
    pad.on_hat(0, kHatUp);
    EXPECT_EQ(pad.axis_value(PadAxis::RightStickX), std::nullopt);
    EXPECT_EQ(pad.axis_value(PadAxis::LeftZ), std::nullopt);
    EXPECT_EQ(pad.button_value(PadButton::Start), std::nullopt);
    EXPECT_EQ(pad.button_value(PadButton::LeftTrigger), std::nullopt);
    EXPECT_EQ(pad.button_value(PadButton::North), 0.0f);
    const PadSnapshot s = snapshot(3, pad);
    EXPECT_EQ(s.rx, 0.0f);
    EXPECT_EQ(s.lt, 0.0f);
    EXPECT_EQ(s.buttons, 0);
    // With a hat, the D-pad is there even on a pad with few buttons.
    GenericPad with_hat("Hat Pad", {.axes = 2, .buttons = 4, .hats = 1});
    EXPECT_EQ(with_hat.button_value(PadButton::DPadLeft), 0.0f);
}

TEST(GenericPad, SticksAreFilteredAsEveryPadIs) {
    GenericPad pad = full_pad();
    // 0.07 right and 0.07 up: inside the radial dead zone.
    pad.on_axis(0, 2294);
    pad.on_axis(1, -2294);
    EXPECT_EQ(snapshot(0, pad).lx, 0.0f);
    EXPECT_EQ(snapshot(0, pad).ly, 0.0f);
    // Half right, then a nudge of under 0.01: jitter, held back.
    pad.on_axis(1, 0);
    pad.on_axis(0, 16384);
    const float half = snapshot(0, pad).lx;
    EXPECT_GT(half, 0.4f);
    pad.on_axis(0, 16584);
    EXPECT_EQ(snapshot(0, pad).lx, half);
}

TEST(GenericPad, NamedByItsSystemNameOrUnknown) {
    const GenericPad pad = full_pad();
    EXPECT_EQ(pad.mapping_name(), std::nullopt);
    EXPECT_EQ(snapshot(0, pad).name, "Generic USB Joystick");
    EXPECT_EQ(system_name_or_unknown(nullptr), "Unknown");
    EXPECT_EQ(system_name_or_unknown(""), "Unknown");
    EXPECT_EQ(system_name_or_unknown("USB Gamepad "), "USB Gamepad ");
}

}  // namespace
