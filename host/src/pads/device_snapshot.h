// A connected device read into its PadSnapshot (pad_snapshot.h), and which button sets which bit.
#pragma once

#include <cstdint>

#include "pads/device_view.h"
#include "pads/pad_snapshot.h"

// Bit of PadSnapshot::buttons set by each source button, in bit order. Bits 2 and 3 are the
// left (West) and then the top (North) face button.
inline constexpr PadButton kButtonBits[] = {
    PadButton::South,      PadButton::East,        PadButton::West,       PadButton::North,
    PadButton::LeftBumper, PadButton::RightBumper, PadButton::Select,     PadButton::Start,
    PadButton::Mode,       PadButton::LeftThumb,   PadButton::RightThumb, PadButton::DPadUp,
    PadButton::DPadDown,   PadButton::DPadLeft,    PadButton::DPadRight,
};

// The record of one connected gamepad. Values are taken as the view gives them: the source
// has already applied its dead zone, scaling and clamping.
PadSnapshot snapshot(std::uint64_t id, const DeviceView& view);
