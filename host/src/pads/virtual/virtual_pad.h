#pragma once

// Test support, never linked into the product: SDL virtual gamepads stand in for devices.
// Every call must run on the thread that opened the gamepad source (see PadsThreadTasks).

#include <SDL.h>

#include <cstdint>
#include <string>

struct VirtualPadLayout {
    std::string name = "Virtual Pad";
    bool right_stick = true;
    bool analogue_triggers = true;
};

class VirtualPad {
public:
    // Attaches a new virtual game controller; triggers start released. Throws on failure.
    explicit VirtualPad(const VirtualPadLayout& layout = {});
    ~VirtualPad();
    VirtualPad(const VirtualPad&) = delete;
    VirtualPad& operator=(const VirtualPad&) = delete;

    // Raw SDL values: sticks -32768..32767 with Y growing downward; triggers -32768 (released)
    // to 32767 (fully pressed). Axes the layout lacks are ignored.
    void set_axis(SDL_GameControllerAxis axis, std::int16_t value);
    void set_button(SDL_GameControllerButton button, bool down);
    // Unplugs the pad; later calls are ignored.
    void detach();

private:
    int axis_index(SDL_GameControllerAxis axis) const;

    std::uint32_t axis_mask_ = 0;
    SDL_Joystick* joystick_ = nullptr;
    SDL_JoystickID instance_ = -1;
};
