// The latest input of one station's two gamepads, with the safety rules a robot controller
// applies: a late packet never overrides a newer one, and silence means neutral input.
#pragma once

#include <array>
#include <cstdint>
#include <optional>

#include "sim/input_packet.h"

namespace kx::sim {

inline constexpr double kInputWatchdogMs = 250.0;

class InputLatch {
public:
    // Takes a packet received at `now_ms` (any monotonic clock in ms). Returns false when it is
    // older than the last one taken for the same pad (by `seq`) and was ignored.
    bool take(const InputPacket& p, double now_ms);

    // The state of gamepad 1 or 2 at `now_ms`: neutral when nothing valid arrived within the
    // watchdog time.
    PadState pad(int pad_no, double now_ms) const;

    // The connection is gone: everything neutral, the sequence starts afresh.
    void clear();

private:
    struct Slot {
        PadState state;
        std::uint16_t seq = 0;
        double at_ms = 0;
        bool valid = false;
    };
    std::array<Slot, 2> pads_{};
};

}  // namespace kx::sim
