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
    // A plain joystick that SDL's mapping database does not know, shaped like a common generic
    // pad: axes 0-1 and 2-3 the sticks, 4-5 the triggers (resting at -32768), 12 buttons and
    // one hat. Without the triggers it has 4 axes, without both 2; without only the right
    // stick, axes 2-3 stay centred.
    bool plain_joystick = false;
    std::uint16_t vendor_id = 0, product_id = 0;
};

class VirtualPad {
public:
    // Attaches a new virtual game controller or plain joystick; triggers start released.
    // Throws on failure.
    explicit VirtualPad(const VirtualPadLayout& layout = {});
    ~VirtualPad();
    VirtualPad(const VirtualPad&) = delete;
    VirtualPad& operator=(const VirtualPad&) = delete;

    // Raw SDL values: sticks -32768..32767 with Y growing downward; triggers -32768 (released)
    // to 32767 (fully pressed). Controls the pad lacks are ignored; a plain joystick has no
    // named controls, only numbered ones.
    void set_axis(SDL_GameControllerAxis axis, std::int16_t value);
    void set_button(SDL_GameControllerButton button, bool down);
    // By the joystick's own numbers; hat positions are SDL_HAT_* bits. False when the pad has
    // no such control.
    bool set_axis_number(int axis, std::int16_t value);
    bool set_button_number(int button, bool down);
    bool set_hat(int hat, std::uint8_t position);
    bool plain_joystick() const { return plain_; }
    // Unplugs the pad; later calls are ignored.
    void detach();

    // The GUID that a pad of this layout gets, as mapping strings spell it. Uses a short SDL
    // session of its own: call it before the gamepad source opens.
    static std::string guid(const VirtualPadLayout& layout);

private:
    int axis_index(SDL_GameControllerAxis axis) const;

    bool plain_ = false;
    std::uint32_t axis_mask_ = 0;
    SDL_Joystick* joystick_ = nullptr;
    SDL_JoystickID instance_ = -1;
};
