/*
 * Fixed tables that translate the position-based buttons and axes into plain numbers, and the
 * D-pad into hat bits. They hold no state, so each answer depends on the argument alone.
 */
#include "pads/generic_layout.h"

// The numbers follow neither the enum order nor the bit order of the snapshot, so a cast cannot
// replace the switch: LeftTrigger is 6 here but sixteenth in the enum, and Select is 8 here but
// bit 6 there.
int generic_button_number(PadButton button) {
    switch (button) {
        case PadButton::South:
            return 0;
        case PadButton::East:
            return 1;
        case PadButton::West:
            return 2;
        case PadButton::North:
            return 3;
        case PadButton::LeftBumper:
            return 4;
        case PadButton::RightBumper:
            return 5;
        case PadButton::LeftTrigger:
            return 6;
        case PadButton::RightTrigger:
            return 7;
        case PadButton::Select:
            return 8;
        case PadButton::Start:
            return 9;
        case PadButton::LeftThumb:
            return 10;
        case PadButton::RightThumb:
            return 11;
        case PadButton::DPadUp:
            return 12;
        case PadButton::DPadDown:
            return 13;
        case PadButton::DPadLeft:
            return 14;
        case PadButton::DPadRight:
            return 15;
        case PadButton::Mode:
            return 16;
    }
    // Reached only by a value outside the enum, since each enumerator returns above.
    return -1;
}

int generic_axis_number(PadAxis axis) {
    switch (axis) {
        case PadAxis::LeftStickX:
            return 0;
        case PadAxis::LeftStickY:
            return 1;
        case PadAxis::RightStickX:
            return 2;
        case PadAxis::RightStickY:
            return 3;
        case PadAxis::LeftZ:
            return 4;
        case PadAxis::RightZ:
            return 5;
    }
    return -1;
}

// A D-pad direction has both a button number and a hat bit, Up being button 12 and also kHatUp.
// Other buttons give nothing rather than 0, so a caller can tell them from an empty mask.
std::optional<std::uint8_t> hat_bit(PadButton button) {
    switch (button) {
        case PadButton::DPadUp:
            return kHatUp;
        case PadButton::DPadDown:
            return kHatDown;
        case PadButton::DPadLeft:
            return kHatLeft;
        case PadButton::DPadRight:
            return kHatRight;
        default:
            return std::nullopt;
    }
}
