// When each station's view is drawn. Every view keeps its regular rate; a view asked for soon
// (its driver just changed what the picture shows) is drawn at once, though never sooner than a
// minimum gap after its previous frame, and its regular period then starts again from that
// frame, so a driver's change costs little more than the frames it moves forward. Plain C++.
#pragma once

#include <array>
#include <chrono>
#include <vector>

namespace kx::media {

class FrameSchedule {
public:
    using Clock = std::chrono::steady_clock;
    static constexpr std::size_t kViews = 4;

    FrameSchedule(Clock::duration period, Clock::duration min_gap)
        : period_(period), min_gap_(min_gap) {}

    // Draw view `v` as soon as the gap allows.
    void soon(std::size_t v) { soon_[v] = true; }
    // The views due at `now` among `shown` (a view nobody watches is never due, and is due at
    // once when it comes back); they count as drawn at `now`.
    std::vector<std::size_t> take_due(Clock::time_point now, const std::array<bool, kViews>& shown);
    // Whether view v's latest frame from take_due() came ahead of its regular beat.
    bool early(std::size_t v) const { return early_[v]; }
    // When the next of `shown` falls due.
    Clock::time_point next_due(const std::array<bool, kViews>& shown) const;

private:
    Clock::time_point due(std::size_t v) const;

    Clock::duration period_, min_gap_;
    std::array<Clock::time_point, kViews> next_{}, last_{};
    std::array<bool, kViews> soon_{}, early_{};
};

}  // namespace kx::media
