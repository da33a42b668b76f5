#pragma once

#include <optional>
#include <string>

// Buttons of a gamepad source, named by position (South is the bottom face button).
enum class PadButton {
    South,
    East,
    West,
    North,
    LeftBumper,
    RightBumper,
    Select,
    Start,
    Mode,
    LeftThumb,
    RightThumb,
    DPadUp,
    DPadDown,
    DPadLeft,
    DPadRight,
    LeftTrigger,
    RightTrigger,
};

// X grows to the right, Y grows upward.
enum class PadAxis { LeftStickX, LeftStickY, RightStickX, RightStickY, LeftZ, RightZ };

// What `snapshot` reads of one gamepad. Every answer comes from the same state: the source
// takes in no device events while a view is being read.
class DeviceView {
public:
    virtual ~DeviceView() = default;

    virtual bool is_pressed(PadButton button) const = 0;
    // -1..+1, or nothing when the gamepad has no such axis.
    virtual std::optional<float> axis_value(PadAxis axis) const = 0;
    // 0..1 for how far an analogue button is pressed, or nothing when there is no such button.
    virtual std::optional<float> button_value(PadButton button) const = 0;
    // The controller-mapping database's name, or nothing when the device has no entry there.
    virtual std::optional<std::string> mapping_name() const = 0;
    // The operating system's product name, "Unknown" when it cannot be read.
    virtual std::string system_name() const = 0;
};

// A system name as a source reports it: "Unknown" when the operating system gave none.
inline std::string system_name_or_unknown(const char* reported) {
    return reported && *reported ? std::string(reported) : std::string("Unknown");
}
