#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "pads/device_view.h"
#include "pads/pad_filters.h"

// A joystick that the controller-mapping database does not know, read through the generic
// layout (generic_layout.h). It takes the joystick's raw readings by number and filters them
// as every pad's readings are filtered: normalised, dead zone, jitter, hat to D-pad.
class GenericPad final : public DeviceView {
public:
    struct Shape {
        int axes = 0, buttons = 0, hats = 0;
    };
    GenericPad(std::string system_name, Shape shape);

    // Raw readings as the joystick reports them: axes -32768..32767 with Y growing downward,
    // hats as kHatUp/Right/Down/Left bits. Numbers the layout does not use are ignored.
    void on_axis(int number, std::int16_t raw);
    void on_button(int number, bool down);
    void on_hat(int number, std::uint8_t position);

    bool is_pressed(PadButton button) const override;
    std::optional<float> axis_value(PadAxis axis) const override;
    std::optional<float> button_value(PadButton button) const override;
    std::optional<std::string> mapping_name() const override { return std::nullopt; }
    std::string system_name() const override { return system_name_; }

private:
    bool has_button(PadButton button) const;

    Shape shape_;
    std::string system_name_;
    StickFilter left_, right_;
    AxisFilter left_z_, right_z_;
    std::vector<bool> down_;  // by button number
    std::uint8_t dpad_ = 0;   // hat 0
};
