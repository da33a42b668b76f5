#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "pads/gamepad_source.h"

class SdlDevice;

// Every joystick-class device that SDL presents: those its controller-mapping database knows
// through SDL's game-controller layer, the others as plain joysticks in the generic layout
// (generic_layout.h); our own value filters on top of SDL's raw readings for both. SDL is not
// thread-safe for this use: create, drain and read the source on one thread only.
class SdlGamepadSource final : public GamepadSource {
public:
    struct Opened {
        std::unique_ptr<SdlGamepadSource> source;  // null on failure
        std::string error;                         // SDL's error text on failure
        // Bad lines of the user's mapping file (user_mappings.h); the good ones apply.
        std::vector<std::string> mapping_problems;
    };
    // SDL reads SDL_GAMECONTROLLERCONFIG and SDL_GAMECONTROLLERCONFIG_FILE itself; the user's
    // mapping file is added on top, before any device is opened.
    static Opened open();

    ~SdlGamepadSource() override;
    SdlGamepadSource(const SdlGamepadSource&) = delete;
    SdlGamepadSource& operator=(const SdlGamepadSource&) = delete;

    bool next_event() override;
    std::vector<ConnectedPad> connected() const override;

private:
    SdlGamepadSource() = default;
    void add(int device_index);

    std::uint64_t next_id_ = 0;                                // never reused within a run
    std::map<std::int32_t, std::unique_ptr<SdlDevice>> pads_;  // by SDL instance id
};
