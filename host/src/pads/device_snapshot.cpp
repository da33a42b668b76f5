/*
 * Reads one gamepad view into a flat record: pressed buttons packed into bits, stick axes copied,
 * and each trigger taken from whichever input reports it. Missing axes read as 0.
 */
#include "pads/device_snapshot.h"

#include <cstddef>

namespace {

// An analogue trigger button wins when it reads above 0; otherwise a Z axis that rests at -1
// counts only over its positive half.
float trigger(const DeviceView& view, PadButton button, PadAxis z_axis) {
    // A missing button counts as 0, so the axis is tried next: button 0 with Z at 0.4 gives 0.4,
    // while Z at -1 gives 0.
    const float pressed = view.button_value(button).value_or(0.0f);
    if (pressed > 0.0f) return pressed;
    const auto z = view.axis_value(z_axis);
    return z && *z > 0.0f ? *z : 0.0f;
}

}  // namespace

PadSnapshot snapshot(std::uint64_t id, const DeviceView& view) {
    PadSnapshot pad;
    for (std::size_t bit = 0; bit < std::size(kButtonBits); ++bit) {
        // The position in the table is the bit number, so West at index 2 adds 4. Reordering the
        // table changes what readers of the bits see.
        if (view.is_pressed(kButtonBits[bit])) pad.buttons |= static_cast<std::uint16_t>(1u << bit);
    }
    pad.name = view.mapping_name().value_or(view.system_name());
    pad.lx = view.axis_value(PadAxis::LeftStickX).value_or(0.0f);
    pad.ly = view.axis_value(PadAxis::LeftStickY).value_or(0.0f);
    pad.rx = view.axis_value(PadAxis::RightStickX).value_or(0.0f);
    pad.ry = view.axis_value(PadAxis::RightStickY).value_or(0.0f);
    pad.lt = trigger(view, PadButton::LeftTrigger, PadAxis::LeftZ);
    pad.rt = trigger(view, PadButton::RightTrigger, PadAxis::RightZ);
    pad.start_pressed = view.is_pressed(PadButton::Start);
    pad.id = id;
    return pad;
}
