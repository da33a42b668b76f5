#pragma once

#include <chrono>
#include <utility>

#include "pads/pad_snapshot.h"

// Decides whether a freshly built list goes to the page: always when it differs from the list
// last emitted, otherwise only as a heartbeat once strictly more than 100 ms have passed, so a
// page that subscribed late still gets the full list soon.
class EmissionGate {
public:
    using Clock = std::chrono::steady_clock;
    static constexpr std::chrono::nanoseconds kHeartbeat = std::chrono::milliseconds(100);

    explicit EmissionGate(Clock::time_point start) : last_time_(start) {}

    bool should_emit(const PadList& next, Clock::time_point now) const {
        return !(next == last_) || now - last_time_ > kHeartbeat;
    }
    // `after` is read once the emission returned, so the heartbeat counts from its end.
    void emitted(PadList list, Clock::time_point after) {
        last_ = std::move(list);
        last_time_ = after;
    }

private:
    PadList last_;
    Clock::time_point last_time_;
};
