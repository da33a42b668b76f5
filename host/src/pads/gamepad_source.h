#pragma once

#include <cstdint>
#include <vector>

#include "pads/device_view.h"

struct ConnectedPad {
    std::uint64_t id;
    const DeviceView* view;  // valid until the next call to next_event()
};

// Where the poller gets gamepads from. Used on one thread only.
class GamepadSource {
public:
    virtual ~GamepadSource() = default;

    // Takes one pending device event, if any, into the per-device state. Never waits.
    virtual bool next_event() = 0;
    // Connected gamepads, in the source's own order.
    virtual std::vector<ConnectedPad> connected() const = 0;
};
