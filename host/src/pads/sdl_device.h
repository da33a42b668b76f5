#pragma once

// Inside the SDL gamepad source: one open SDL device, mapped (a game controller) or not (a
// plain joystick read through the generic layout).

#include <SDL.h>

#include <cstdint>
#include <memory>

#include "pads/device_view.h"

class SdlDevice : public DeviceView {
public:
    explicit SdlDevice(std::uint64_t id) : id_(id) {}
    std::uint64_t id() const { return id_; }

    virtual bool attached() const = 0;
    // An event of this device; each kind takes the events of its own SDL layer and ignores
    // the rest (an open controller also receives its joystick's events).
    virtual void on_event(const SDL_Event& event) = 0;

private:
    std::uint64_t id_;
};

// Null when SDL cannot open the device.
std::unique_ptr<SdlDevice> open_sdl_controller(std::uint64_t id, int device_index);
std::unique_ptr<SdlDevice> open_sdl_joystick(std::uint64_t id, int device_index);
