/*
 * Drives a joystick that has no mapping by passing SDL's numbered axis, button and hat readings to
 * a GenericPad, which then answers the state queries. open_sdl_joystick opens the handle and gives
 * it to the device, which closes it when destroyed. The constructor copies the state SDL reports
 * at that moment, and on_event applies the changes that follow.
 */
#include <SDL.h>

#include <string>

#include "pads/generic_layout.h"
#include "pads/generic_pad.h"
#include "pads/sdl_device.h"

namespace {

// Hat positions go from SDL to the pad unconverted, so the two sets of bits must be equal; a
// difference stops the build here.
static_assert(SDL_HAT_UP == kHatUp && SDL_HAT_RIGHT == kHatRight && SDL_HAT_DOWN == kHatDown &&
              SDL_HAT_LEFT == kHatLeft);

// A joystick without a mapping: SDL's raw numbered readings into a GenericPad, which lays
// them out and filters them.
class SdlJoystick final : public SdlDevice {
public:
    SdlJoystick(std::uint64_t id, SDL_Joystick* joystick)
        : SdlDevice(id),
          joystick_(joystick),
          pad_(system_name_or_unknown(SDL_JoystickName(joystick)),
               {.axes = SDL_JoystickNumAxes(joystick),
                .buttons = SDL_JoystickNumButtons(joystick),
                .hats = SDL_JoystickNumHats(joystick)}) {
        // Events report changes only, so the pad is first filled with the present readings.
        // Without this, a button already held at opening would go unnoticed until its next event.
        for (int a = 0; a < SDL_JoystickNumAxes(joystick_); ++a)
            pad_.on_axis(a, SDL_JoystickGetAxis(joystick_, a));
        for (int b = 0; b < SDL_JoystickNumButtons(joystick_); ++b)
            pad_.on_button(b, SDL_JoystickGetButton(joystick_, b) != 0);
        for (int h = 0; h < SDL_JoystickNumHats(joystick_); ++h)
            pad_.on_hat(h, SDL_JoystickGetHat(joystick_, h));
    }
    // The handle must be closed while SDL is still running, which is why the source clears its
    // devices before it calls SDL_Quit.
    ~SdlJoystick() override { SDL_JoystickClose(joystick_); }
    SdlJoystick(const SdlJoystick&) = delete;
    SdlJoystick& operator=(const SdlJoystick&) = delete;

    bool attached() const override { return SDL_JoystickGetAttached(joystick_) == SDL_TRUE; }

    // The source has already matched the event to this device by instance id, so only the
    // control's number and value are read here.
    void on_event(const SDL_Event& e) override {
        switch (e.type) {
            case SDL_JOYAXISMOTION:
                pad_.on_axis(e.jaxis.axis, e.jaxis.value);
                break;
            case SDL_JOYBUTTONDOWN:
            case SDL_JOYBUTTONUP:
                pad_.on_button(e.jbutton.button, e.jbutton.state == SDL_PRESSED);
                break;
            case SDL_JOYHATMOTION:
                pad_.on_hat(e.jhat.hat, e.jhat.value);
                break;
            default:
                break;
        }
    }

    bool is_pressed(PadButton button) const override { return pad_.is_pressed(button); }
    std::optional<float> axis_value(PadAxis axis) const override { return pad_.axis_value(axis); }
    std::optional<float> button_value(PadButton button) const override {
        return pad_.button_value(button);
    }
    std::optional<std::string> mapping_name() const override { return std::nullopt; }
    std::string system_name() const override { return pad_.system_name(); }

private:
    SDL_Joystick* joystick_;
    GenericPad pad_;
};

}  // namespace

std::unique_ptr<SdlDevice> open_sdl_joystick(std::uint64_t id, int device_index) {
    SDL_Joystick* joystick = SDL_JoystickOpen(device_index);
    // The source lists no device when it gets null here, as this is its last way to open one.
    if (!joystick) return nullptr;
    return std::make_unique<SdlJoystick>(id, joystick);
}
