/*
 * Attaches a virtual device to SDL and sets its controls through a joystick handle, so that code
 * reading SDL sees it as a device. The layout becomes an axis mask and a descriptor, and the same
 * mask later translates named axes into the device's own numbers. Named setters end in the
 * numbered ones, which do nothing once detach has cleared the handle. The constructor needs SDL's
 * joystick subsystem to be running already, whereas guid starts and ends its own use of it.
 */
#include "pads/virtual/virtual_pad.h"

#include <bit>
#include <stdexcept>

namespace {

// `n` must lie in 0..31, since a shift outside the width of the type is undefined.
std::uint32_t bit(int n) { return std::uint32_t{1} << n; }

// SDL's device indexes shift as devices come and go while instance ids stay, so the index is
// looked up at the moment of use. The result is -1 when the device is no longer listed.
int device_index_of(SDL_JoystickID instance) {
    for (int i = 0; i < SDL_NumJoysticks(); ++i) {
        if (SDL_JoystickGetDeviceInstanceID(i) == instance) return i;
    }
    return -1;
}

// The device that `layout` describes; `name` must outlive the descriptor's use.
SDL_VirtualJoystickDesc describe(const VirtualPadLayout& layout, std::uint32_t axis_mask) {
    SDL_VirtualJoystickDesc desc{};
    desc.version = SDL_VIRTUAL_JOYSTICK_DESC_VERSION;
    desc.vendor_id = layout.vendor_id;
    desc.product_id = layout.product_id;
    desc.name = layout.name.c_str();
    if (layout.plain_joystick) {
        // No mapping: SDL_IsGameController is false and only joystick events arrive.
        desc.type = SDL_JOYSTICK_TYPE_UNKNOWN;
        // Triggers are tested first: their numbers 4 and 5 need six axes even when there is no
        // right stick.
        desc.naxes = layout.analogue_triggers ? 6 : layout.right_stick ? 4 : 2;
        desc.nbuttons = 12;
        desc.nhats = 1;
        return desc;
    }
    desc.type = SDL_JOYSTICK_TYPE_GAMECONTROLLER;
    // The count must agree with the mask: six with everything present, four when either the right
    // stick or the triggers are missing.
    desc.naxes = static_cast<Uint16>(std::popcount(axis_mask));
    // The buttons run without gaps from 0 to DPAD_RIGHT, which is 14, so there are 15 and the mask
    // is 0x7FFF. Each button's number therefore equals its SDL enum value, which set_button relies
    // on.
    desc.nbuttons = SDL_CONTROLLER_BUTTON_DPAD_RIGHT + 1;
    desc.axis_mask = axis_mask;
    desc.button_mask = bit(SDL_CONTROLLER_BUTTON_DPAD_RIGHT + 1) - 1;
    return desc;
}

// A plain joystick gets an empty mask, which makes axis_index refuse every named axis.
std::uint32_t controller_axis_mask(const VirtualPadLayout& layout) {
    if (layout.plain_joystick) return 0;
    std::uint32_t mask = bit(SDL_CONTROLLER_AXIS_LEFTX) | bit(SDL_CONTROLLER_AXIS_LEFTY);
    if (layout.right_stick) {
        mask |= bit(SDL_CONTROLLER_AXIS_RIGHTX) | bit(SDL_CONTROLLER_AXIS_RIGHTY);
    }
    if (layout.analogue_triggers) {
        mask |= bit(SDL_CONTROLLER_AXIS_TRIGGERLEFT) | bit(SDL_CONTROLLER_AXIS_TRIGGERRIGHT);
    }
    return mask;
}

}  // namespace

VirtualPad::VirtualPad(const VirtualPadLayout& layout)
    : plain_(layout.plain_joystick), axis_mask_(controller_axis_mask(layout)) {
    const SDL_VirtualJoystickDesc desc = describe(layout, axis_mask_);
    const int index = SDL_JoystickAttachVirtualEx(&desc);
    if (index < 0) throw std::runtime_error(std::string("virtual pad: ") + SDL_GetError());
    // A joystick handle of our own, to set values through; the source opens its own.
    joystick_ = SDL_JoystickOpen(index);
    if (!joystick_) throw std::runtime_error(std::string("virtual pad: ") + SDL_GetError());
    // Kept so that detach can find the device again after its index has changed.
    instance_ = SDL_JoystickInstanceID(joystick_);
    // A virtual axis starts at 0, which on a trigger means half pressed, so the triggers are moved
    // to their minimum. On a plain joystick the two named calls have no effect because its mask is
    // empty, and the numbered ones do the work.
    if (layout.analogue_triggers) {
        set_axis(SDL_CONTROLLER_AXIS_TRIGGERLEFT, SDL_JOYSTICK_AXIS_MIN);
        set_axis(SDL_CONTROLLER_AXIS_TRIGGERRIGHT, SDL_JOYSTICK_AXIS_MIN);
        if (plain_) {
            set_axis_number(4, SDL_JOYSTICK_AXIS_MIN);
            set_axis_number(5, SDL_JOYSTICK_AXIS_MIN);
        }
    }
}

// The GUID is read from a device attached briefly with the same descriptor the constructor uses,
// so SDL itself computes it. The buffer holds 32 hex digits and the closing zero.
std::string VirtualPad::guid(const VirtualPadLayout& layout) {
    if (SDL_InitSubSystem(SDL_INIT_JOYSTICK) != 0)
        throw std::runtime_error(std::string("virtual pad: ") + SDL_GetError());
    const SDL_VirtualJoystickDesc desc = describe(layout, controller_axis_mask(layout));
    const int index = SDL_JoystickAttachVirtualEx(&desc);
    char text[33] = {};
    if (index >= 0) {
        SDL_JoystickGetGUIDString(SDL_JoystickGetDeviceGUID(index), text, sizeof text);
        SDL_JoystickDetachVirtual(index);
    }
    SDL_QuitSubSystem(SDL_INIT_JOYSTICK);
    // Thrown only after the subsystem has been released, so a failed attach leaves the init and
    // quit calls balanced.
    if (index < 0) throw std::runtime_error("virtual pad: cannot attach");
    return text;
}

VirtualPad::~VirtualPad() { detach(); }

int VirtualPad::axis_index(SDL_GameControllerAxis axis) const {
    // The virtual device numbers its axes in the order of the mask's set bits.
    if (axis < 0 || !(axis_mask_ & bit(axis))) return -1;
    // Counts the present axes below this one. Without a right stick the mask is 110011 in binary;
    // for the left trigger, bit 4, the bits below it are 0011, so its index is 2.
    return std::popcount(axis_mask_ & (bit(axis) - 1));
}

void VirtualPad::set_axis(SDL_GameControllerAxis axis, std::int16_t value) {
    const int index = axis_index(axis);
    if (index >= 0) set_axis_number(index, value);
}

void VirtualPad::set_button(SDL_GameControllerButton button, bool down) {
    // Buttons past DPAD_RIGHT, such as paddles, are not part of the virtual device and are dropped
    // here.
    if (!plain_ && button >= 0 && button <= SDL_CONTROLLER_BUTTON_DPAD_RIGHT) {
        set_button_number(button, down);
    }
}

// False also after detach, when there is no handle to set the value through.
bool VirtualPad::set_axis_number(int axis, std::int16_t value) {
    return joystick_ && SDL_JoystickSetVirtualAxis(joystick_, axis, value) == 0;
}

bool VirtualPad::set_button_number(int button, bool down) {
    return joystick_ &&
           SDL_JoystickSetVirtualButton(joystick_, button, down ? SDL_PRESSED : SDL_RELEASED) == 0;
}

bool VirtualPad::set_hat(int hat, std::uint8_t position) {
    return joystick_ && SDL_JoystickSetVirtualHat(joystick_, hat, position) == 0;
}

void VirtualPad::detach() {
    // Lets the destructor run after an explicit detach without releasing the device twice.
    if (!joystick_) return;
    // After SDL_Quit the device and our handle are gone already.
    if (SDL_WasInit(SDL_INIT_JOYSTICK)) {
        SDL_JoystickClose(joystick_);
        const int index = device_index_of(instance_);
        if (index >= 0) SDL_JoystickDetachVirtual(index);
    }
    joystick_ = nullptr;
}
