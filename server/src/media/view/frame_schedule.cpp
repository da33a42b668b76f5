#include "media/view/frame_schedule.h"

#include <algorithm>

namespace kx::media {

FrameSchedule::Clock::time_point FrameSchedule::due(std::size_t v) const {
    return soon_[v] ? std::min(next_[v], last_[v] + min_gap_) : next_[v];
}

std::vector<std::size_t> FrameSchedule::take_due(Clock::time_point now,
                                                 const std::array<bool, kViews>& shown) {
    std::vector<std::size_t> out;
    for (std::size_t v = 0; v < kViews; ++v) {
        if (!shown[v]) {
            next_[v] = last_[v] = {};
            soon_[v] = false;
            continue;
        }
        if (now < due(v)) continue;
        out.push_back(v);
        early_[v] = now < next_[v];
        // On time: the regular beat goes on. Early, or late by more than a period (a stall):
        // it starts again from this frame.
        if (now >= next_[v] && now - next_[v] < period_)
            next_[v] += period_;
        else
            next_[v] = now + period_;
        last_[v] = now;
        soon_[v] = false;
    }
    return out;
}

FrameSchedule::Clock::time_point FrameSchedule::next_due(
    const std::array<bool, kViews>& shown) const {
    auto at = Clock::time_point::max();
    for (std::size_t v = 0; v < kViews; ++v)
        if (shown[v]) at = std::min(at, due(v));
    return at;
}

}  // namespace kx::media
