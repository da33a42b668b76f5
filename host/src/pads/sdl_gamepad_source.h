#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>

#include "pads/gamepad_source.h"

class SdlPad;

// Gamepads through SDL's game-controller layer and its mapping database, with our own value
// filters on top of SDL's raw readings. SDL is not thread-safe for this use: create, drain and
// read the source on one thread only.
class SdlGamepadSource final : public GamepadSource {
public:
    struct Opened {
        std::unique_ptr<SdlGamepadSource> source;  // null on failure
        std::string error;                         // SDL's error text on failure
    };
    static Opened open();

    ~SdlGamepadSource() override;
    SdlGamepadSource(const SdlGamepadSource&) = delete;
    SdlGamepadSource& operator=(const SdlGamepadSource&) = delete;

    bool next_event() override;
    std::vector<ConnectedPad> connected() const override;

private:
    SdlGamepadSource() = default;
    void add(int device_index);

    std::uint64_t next_id_ = 0;                             // ids are never reused within a run
    std::map<std::int32_t, std::unique_ptr<SdlPad>> pads_;  // by SDL instance id
};
