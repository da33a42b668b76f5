#include "pads/virtual/virtual_pad.h"

#include <bit>
#include <stdexcept>

namespace {

std::uint32_t bit(int n) { return std::uint32_t{1} << n; }

int device_index_of(SDL_JoystickID instance) {
    for (int i = 0; i < SDL_NumJoysticks(); ++i) {
        if (SDL_JoystickGetDeviceInstanceID(i) == instance) return i;
    }
    return -1;
}

}  // namespace

VirtualPad::VirtualPad(const VirtualPadLayout& layout) {
    axis_mask_ = bit(SDL_CONTROLLER_AXIS_LEFTX) | bit(SDL_CONTROLLER_AXIS_LEFTY);
    if (layout.right_stick) {
        axis_mask_ |= bit(SDL_CONTROLLER_AXIS_RIGHTX) | bit(SDL_CONTROLLER_AXIS_RIGHTY);
    }
    if (layout.analogue_triggers) {
        axis_mask_ |= bit(SDL_CONTROLLER_AXIS_TRIGGERLEFT) | bit(SDL_CONTROLLER_AXIS_TRIGGERRIGHT);
    }
    SDL_VirtualJoystickDesc desc{};
    desc.version = SDL_VIRTUAL_JOYSTICK_DESC_VERSION;
    desc.type = SDL_JOYSTICK_TYPE_GAMECONTROLLER;
    desc.naxes = static_cast<Uint16>(std::popcount(axis_mask_));
    desc.nbuttons = SDL_CONTROLLER_BUTTON_DPAD_RIGHT + 1;
    desc.axis_mask = axis_mask_;
    desc.button_mask = bit(SDL_CONTROLLER_BUTTON_DPAD_RIGHT + 1) - 1;
    desc.name = layout.name.c_str();
    const int index = SDL_JoystickAttachVirtualEx(&desc);
    if (index < 0) throw std::runtime_error(std::string("virtual pad: ") + SDL_GetError());
    // A joystick handle of our own, to set values through; the source opens its own.
    joystick_ = SDL_JoystickOpen(index);
    if (!joystick_) throw std::runtime_error(std::string("virtual pad: ") + SDL_GetError());
    instance_ = SDL_JoystickInstanceID(joystick_);
    if (layout.analogue_triggers) {
        set_axis(SDL_CONTROLLER_AXIS_TRIGGERLEFT, SDL_JOYSTICK_AXIS_MIN);
        set_axis(SDL_CONTROLLER_AXIS_TRIGGERRIGHT, SDL_JOYSTICK_AXIS_MIN);
    }
}

VirtualPad::~VirtualPad() { detach(); }

int VirtualPad::axis_index(SDL_GameControllerAxis axis) const {
    // The virtual device numbers its axes in the order of the mask's set bits.
    if (axis < 0 || !(axis_mask_ & bit(axis))) return -1;
    return std::popcount(axis_mask_ & (bit(axis) - 1));
}

void VirtualPad::set_axis(SDL_GameControllerAxis axis, std::int16_t value) {
    const int index = axis_index(axis);
    if (joystick_ && index >= 0) SDL_JoystickSetVirtualAxis(joystick_, index, value);
}

void VirtualPad::set_button(SDL_GameControllerButton button, bool down) {
    if (joystick_ && button >= 0 && button <= SDL_CONTROLLER_BUTTON_DPAD_RIGHT) {
        SDL_JoystickSetVirtualButton(joystick_, button, down ? SDL_PRESSED : SDL_RELEASED);
    }
}

void VirtualPad::detach() {
    if (!joystick_) return;
    // After SDL_Quit the device and our handle are gone already.
    if (SDL_WasInit(SDL_INIT_JOYSTICK)) {
        SDL_JoystickClose(joystick_);
        const int index = device_index_of(instance_);
        if (index >= 0) SDL_JoystickDetachVirtual(index);
    }
    joystick_ = nullptr;
}
