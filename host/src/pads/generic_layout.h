#pragma once

#include <cstdint>
#include <optional>

#include "pads/device_view.h"

// How a joystick that the controller-mapping database does not know is read: by its own axis,
// button and hat numbers, in the order of the W3C standard gamepad. That is the order the page
// reads a browser's gamepads in, so a pad behaves alike inside and outside the host, and
// most generic PC pads follow it for bumpers, triggers, Back and Start (buttons 4 to 9).
//
//   axes     0, 1 left stick X, Y      2, 3 right stick X, Y      4, 5 left, right Z (triggers)
//   buttons  0 bottom  1 right  2 left  3 top face button     4, 5 left, right bumper
//            6, 7 left, right trigger  8 Back  9 Start  10, 11 left, right stick press
//            12 to 15 D-pad up, down, left, right  16 Home
//   hat 0    the D-pad (together with buttons 12 to 15)

// The joystick's button number for `button`; every PadButton has one.
int generic_button_number(PadButton button);

// The joystick's axis number for `axis`.
int generic_axis_number(PadAxis axis);

inline constexpr int kGenericDPadHat = 0;

// Hat positions as bits (SDL's values): a diagonal sets two.
inline constexpr std::uint8_t kHatUp = 1, kHatRight = 2, kHatDown = 4, kHatLeft = 8;

// The hat bit that presses `button`, for the four D-pad buttons.
std::optional<std::uint8_t> hat_bit(PadButton button);
