/*
 * Checks when EmissionGate lets a pad list out: at once if it differs from the last one emitted,
 * otherwise only after a pause of more than 100 ms. The tests pass in made-up time points, so
 * nothing sleeps and the limit can be tested to the nanosecond.
 */
#include "pads/emission_gate.h"

#include <gtest/gtest.h>

#include <limits>

namespace {

using namespace std::chrono_literals;
using Clock = EmissionGate::Clock;

PadSnapshot pad(std::uint64_t id) {
    PadSnapshot p;
    p.id = id;
    p.name = "Pad";
    return p;
}

TEST(EmissionGate, UnchangedListWaitsForStrictlyMoreThanHundredMs) {
    const Clock::time_point t0{};
    EmissionGate gate(t0);
    // Before the first emission, an empty list counts as unchanged and the pause runs from the
    // constructor's time.
    EXPECT_FALSE(gate.should_emit({}, t0));
    EXPECT_FALSE(gate.should_emit({}, t0 + 100ms));
    EXPECT_TRUE(gate.should_emit({}, t0 + 100ms + 1ns));

    const auto t1 = t0 + 120ms;
    // Recording an emission restarts the pause from t1.
    gate.emitted({pad(0)}, t1);
    EXPECT_FALSE(gate.should_emit({pad(0)}, t1 + 1ms));
    EXPECT_FALSE(gate.should_emit({pad(0)}, t1 + 100ms));
    EXPECT_TRUE(gate.should_emit({pad(0)}, t1 + 100ms + 1ns));
}

TEST(EmissionGate, ChangedListGoesAtOnce) {
    const Clock::time_point t0{};
    EmissionGate gate(t0);
    EXPECT_TRUE(gate.should_emit({pad(0)}, t0));
    gate.emitted({pad(0), pad(1)}, t0 + 1ms);

    EXPECT_TRUE(gate.should_emit({pad(1)}, t0 + 2ms));  // one unplugged
    PadSnapshot moved = pad(1);
    moved.lx = 0.5f;
    EXPECT_TRUE(gate.should_emit({pad(0), moved}, t0 + 2ms));
    // Asking records nothing: after two questions about other lists, the comparison is still with
    // the list given to emitted().
    EXPECT_FALSE(gate.should_emit({pad(0), pad(1)}, t0 + 2ms));
}

TEST(EmissionGate, NotANumberAlwaysEmits) {
    const Clock::time_point t0{};
    EmissionGate gate(t0);
    PadSnapshot odd = pad(0);
    odd.lt = std::numeric_limits<float>::quiet_NaN();
    // NaN differs from itself, so even the identical list counts as changed.
    gate.emitted({odd}, t0);
    EXPECT_TRUE(gate.should_emit({odd}, t0 + 1ns));
}

}  // namespace
