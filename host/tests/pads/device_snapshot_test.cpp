/*
 * Checks how snapshot() turns a DeviceView into a PadSnapshot, and when two snapshots or lists of
 * them count as equal. The parameterised suites fill a FakeView from a table row, take a snapshot
 * and compare its fields with the row's expected values. The name and equality tests build their
 * objects directly, since each of their steps differs.
 */
#include "pads/device_snapshot.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <map>
#include <set>

namespace {

constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();

// A gamepad as the source would present it, written out by hand for each case.
struct FakeView : DeviceView {
    std::set<PadButton> pressed;
    std::map<PadAxis, float> axes;
    std::map<PadButton, float> values;
    // Engaged by default, so a test of the system name must reset it first.
    std::optional<std::string> mapping = "Mapped Pad";
    std::string system = "OS Pad";

    bool is_pressed(PadButton b) const override { return pressed.contains(b); }
    // A missing key gives nullopt, which is a different answer from a stored 0: the view reports
    // what is absent, and the snapshot chooses the value to put in its place.
    std::optional<float> axis_value(PadAxis a) const override {
        const auto it = axes.find(a);
        return it == axes.end() ? std::nullopt : std::optional(it->second);
    }
    std::optional<float> button_value(PadButton b) const override {
        const auto it = values.find(b);
        return it == values.end() ? std::nullopt : std::optional(it->second);
    }
    std::optional<std::string> mapping_name() const override { return mapping; }
    std::string system_name() const override { return system; }
};

struct SticksCase {
    const char* what;
    std::map<PadAxis, float> axes;
    float lx, ly, rx, ry;
};

class SnapshotSticks : public testing::TestWithParam<SticksCase> {};

TEST_P(SnapshotSticks, TakesAxesAsTheyAreAndAbsentAsZero) {
    FakeView view;
    view.axes = GetParam().axes;
    const PadSnapshot pad = snapshot(7, view);
    EXPECT_EQ(pad.id, 7u);
    // Compared exactly, because the snapshot must not filter or rescale: the 0.05 in the second
    // case would be lost if a dead zone were applied at this stage.
    EXPECT_EQ(pad.lx, GetParam().lx);
    EXPECT_EQ(pad.ly, GetParam().ly);
    EXPECT_EQ(pad.rx, GetParam().rx);
    EXPECT_EQ(pad.ry, GetParam().ry);
}

INSTANTIATE_TEST_SUITE_P(Cases, SnapshotSticks,
                         testing::Values(SticksCase{"no right stick",
                                                    {{PadAxis::LeftStickX, 0.5f},
                                                     {PadAxis::LeftStickY, -0.25f}},
                                                    0.5f,
                                                    -0.25f,
                                                    0,
                                                    0},
                                         SticksCase{"all four, unscaled",
                                                    {{PadAxis::LeftStickX, -1},
                                                     {PadAxis::LeftStickY, 1},
                                                     {PadAxis::RightStickX, 0.05f},
                                                     {PadAxis::RightStickY, -0.75f}},
                                                    -1,
                                                    1,
                                                    0.05f,
                                                    -0.75f},
                                         SticksCase{"no axes at all", {}, 0, 0, 0, 0}));

// One trigger reading from two possible sources. An empty optional means that the pad lacks the
// control, which the tests keep apart from a control that reads 0.
struct TriggerCase {
    const char* what;
    std::optional<float> button;  // the analogue trigger button
    std::optional<float> z;       // the Z axis on the same side
    float expected;
};

class SnapshotTriggers : public testing::TestWithParam<TriggerCase> {};

TEST_P(SnapshotTriggers, ButtonAboveZeroWinsElsePositivePartOfZ) {
    const TriggerCase& c = GetParam();
    // The same case on both sides, so a mix-up of left and right shows.
    FakeView left, right;
    // An absent control gets no map entry at all, so the view answers nullopt instead of 0.
    if (c.button) left.values[PadButton::LeftTrigger] = *c.button;
    if (c.z) left.axes[PadAxis::LeftZ] = *c.z;
    if (c.button) right.values[PadButton::RightTrigger] = *c.button;
    if (c.z) right.axes[PadAxis::RightZ] = *c.z;
    EXPECT_EQ(snapshot(0, left).lt, c.expected);
    // The other side has no controls, so a value here would mean that left and right were crossed.
    EXPECT_EQ(snapshot(0, left).rt, 0.0f);
    EXPECT_EQ(snapshot(0, right).rt, c.expected);
    EXPECT_EQ(snapshot(0, right).lt, 0.0f);
}

INSTANTIATE_TEST_SUITE_P(Cases, SnapshotTriggers,
                         testing::Values(TriggerCase{"button 0.3, Z pressed", 0.3f, 0.9f, 0.3f},
                                         TriggerCase{"button 0.3, Z resting", 0.3f, -1.0f, 0.3f},
                                         TriggerCase{"button 0, Z resting", 0.0f, -1.0f, 0.0f},
                                         TriggerCase{"button 0, Z at 0.4", 0.0f, 0.4f, 0.4f},
                                         TriggerCase{"button 0, Z at -0.2", 0.0f, -0.2f, 0.0f},
                                         TriggerCase{"no button, Z at 0.4", {}, 0.4f, 0.4f},
                                         TriggerCase{"no button, no Z", {}, {}, 0.0f},
                                         TriggerCase{"Z not a number", 0.0f, kNaN, 0.0f},
                                         TriggerCase{"button not a number", kNaN, 0.5f, 0.5f}));

// The whole bit mask is compared, so a stray bit fails a case just as a missing one does. START
// appears twice in the result, as bit 7 (128) and as its own flag.
struct ButtonsCase {
    const char* what;
    std::set<PadButton> pressed;
    std::uint16_t buttons;
    bool start;
};

class SnapshotButtons : public testing::TestWithParam<ButtonsCase> {};

TEST_P(SnapshotButtons, SetsTheTableBitsAndStartFlag) {
    FakeView view;
    view.pressed = GetParam().pressed;
    const PadSnapshot pad = snapshot(0, view);
    EXPECT_EQ(pad.buttons, GetParam().buttons);
    EXPECT_EQ(pad.start_pressed, GetParam().start);
}

// Fifteen of these have a bit, 0 to 14, which together make 32767. The two triggers are included
// to show that they add nothing to the mask.
const std::set<PadButton> kEveryButton = {
    PadButton::South,       PadButton::East,        PadButton::West,       PadButton::North,
    PadButton::LeftBumper,  PadButton::RightBumper, PadButton::Select,     PadButton::Start,
    PadButton::Mode,        PadButton::LeftThumb,   PadButton::RightThumb, PadButton::DPadUp,
    PadButton::DPadDown,    PadButton::DPadLeft,    PadButton::DPadRight,  PadButton::LeftTrigger,
    PadButton::RightTrigger};

// South is bit 0 and West bit 2, hence 1 + 4 = 5 for the two held together. The triggers report
// their travel through lt and rt, so holding them leaves the mask at 0.
INSTANTIATE_TEST_SUITE_P(
    Cases, SnapshotButtons,
    testing::Values(
        ButtonsCase{"none", {}, 0, false}, ButtonsCase{"START held", {PadButton::Start}, 128, true},
        ButtonsCase{"bottom and left face", {PadButton::South, PadButton::West}, 5, false},
        ButtonsCase{"top face is bit 3", {PadButton::North}, 8, false},
        ButtonsCase{"D-pad right is bit 14", {PadButton::DPadRight}, 16384, false},
        ButtonsCase{
            "triggers set no bit", {PadButton::LeftTrigger, PadButton::RightTrigger}, 0, false},
        ButtonsCase{"everything held", kEveryButton, 32767, true}));

// The mapping's name comes first, and the system name is used only when the mapping has none. The
// choice depends on whether the optional is engaged, not on whether its text is empty.
TEST(SnapshotName, MappingNameThenSystemName) {
    FakeView mapped;
    mapped.mapping = "Mapped Pad";
    mapped.system = "Vendor 0x1234";
    EXPECT_EQ(snapshot(0, mapped).name, "Mapped Pad");

    FakeView unmapped;
    unmapped.mapping.reset();
    unmapped.system = "Vendor 0x1234";
    EXPECT_EQ(snapshot(0, unmapped).name, "Vendor 0x1234");

    FakeView unreadable;
    unreadable.mapping.reset();
    unreadable.system = "Unknown";
    EXPECT_EQ(snapshot(0, unreadable).name, "Unknown");

    FakeView empty_mapping;  // an empty mapping name is still the mapping's name
    empty_mapping.mapping = "";
    EXPECT_EQ(snapshot(0, empty_mapping).name, "");
}

// Each step starts again from b = a, so a single field differs at a time and an inequality can
// have only that cause.
TEST(PadEquality, FloatsNumericallyNamesByteForByte) {
    PadSnapshot a;
    a.id = 1;
    a.name = "Pad";
    PadSnapshot b = a;
    EXPECT_EQ(a, b);

    // The bytes of -0 and +0 differ, so comparing the records as raw memory would fail here.
    b.lx = -0.0f;  // -0 equals +0
    EXPECT_EQ(a, b);

    b = a;
    // The explicit length keeps the null byte in the string. Built from the literal alone, it
    // would stop at the null and equal "Pad".
    b.name = std::string("Pad\0", 4);  // longer by one byte
    EXPECT_NE(a, b);

    b = a;
    b.buttons = 1;
    EXPECT_NE(a, b);

    PadSnapshot nan = a;
    nan.rt = kNaN;
    // A second name for the same object, so a shortcut that compared addresses would show up as
    // equality.
    const PadSnapshot& same = nan;
    EXPECT_FALSE(nan == same);  // not a number equals nothing, itself included
    // One unequal element makes the lists unequal, so a list holding NaN never equals its own
    // copy.
    EXPECT_NE(PadList{nan}, PadList{nan});
}

TEST(PadEquality, ListsByLengthThenPairwise) {
    PadSnapshot a, b;
    a.id = 0;
    b.id = 1;
    EXPECT_EQ(PadList{}, PadList{});
    // The inner parentheses are needed: the preprocessor doesn't group by braces and would split
    // the macro's arguments at the comma in {a, b}.
    EXPECT_EQ((PadList{a, b}), (PadList{a, b}));
    // Order counts: the same pads in another order make a different list.
    EXPECT_NE((PadList{a, b}), (PadList{b, a}));
    EXPECT_NE((PadList{a}), (PadList{a, b}));
}

}  // namespace
