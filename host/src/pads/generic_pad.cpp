/*
 * Turns numbered joystick readings into named pad state. The on_ methods filter and store each
 * reading as it arrives, and the queries read only that stored state, translating a PadButton or
 * PadAxis into its number first. The joystick's shape decides what counts as present, so the value
 * of a control it lacks is nothing, while one that has not reported yet reads as 0.
 */
#include "pads/generic_pad.h"

#include <utility>

#include "pads/generic_layout.h"

namespace {

float stick(std::int16_t raw) { return normalise_axis(raw, -32768, 32767); }

}  // namespace

// A negative button count becomes zero; cast as it stands, it would ask for an enormous vector.
GenericPad::GenericPad(std::string system_name, Shape shape)
    : shape_(shape),
      system_name_(std::move(system_name)),
      down_(static_cast<std::size_t>(shape.buttons > 0 ? shape.buttons : 0)) {}

void GenericPad::on_axis(int number, std::int16_t raw) {
    // Y axes grow downward on the joystick and upward in a pad's state.
    switch (number) {
        case 0:
            left_.set_x(stick(raw));
            break;
        case 1:
            left_.set_y(up_positive(stick(raw)));
            break;
        case 2:
            right_.set_x(stick(raw));
            break;
        case 3:
            right_.set_y(up_positive(stick(raw)));
            break;
        case 4:
            left_z_.set(stick(raw));
            break;
        case 5:
            right_z_.set(stick(raw));
            break;
        default:
            break;
    }
}

void GenericPad::on_button(int number, bool down) {
    if (number >= 0 && static_cast<std::size_t>(number) < down_.size()) down_[number] = down;
}

void GenericPad::on_hat(int number, std::uint8_t position) {
    // The whole position replaces the old one, so 0 releases all four directions and 3 holds up
    // and right.
    if (number == kGenericDPadHat && number < shape_.hats) dpad_ = position;
}

bool GenericPad::has_button(PadButton button) const {
    const int n = generic_button_number(button);
    return n < shape_.buttons || (hat_bit(button) && shape_.hats > kGenericDPadHat);
}

bool GenericPad::is_pressed(PadButton button) const {
    const auto n = static_cast<std::size_t>(generic_button_number(button));
    const auto bit = hat_bit(button);
    // Either source is enough: with the hat at 3, DPadUp is pressed even while its own button is
    // up.
    return (n < down_.size() && down_[n]) || (bit && (dpad_ & *bit));
}

std::optional<float> GenericPad::axis_value(PadAxis axis) const {
    // With four axes, LeftZ (number 4) gives nothing rather than a resting 0.
    if (generic_axis_number(axis) >= shape_.axes) return std::nullopt;
    switch (axis) {
        case PadAxis::LeftStickX:
            return left_.x();
        case PadAxis::LeftStickY:
            return left_.y();
        case PadAxis::RightStickX:
            return right_.x();
        case PadAxis::RightStickY:
            return right_.y();
        case PadAxis::LeftZ:
            return left_z_.value();
        case PadAxis::RightZ:
            return right_z_.value();
    }
    return std::nullopt;
}

std::optional<float> GenericPad::button_value(PadButton button) const {
    if (!has_button(button)) return std::nullopt;
    return is_pressed(button) ? 1.0f : 0.0f;
}
