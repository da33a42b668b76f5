/*
 * Turns a running byte count into a smoothed bit rate by comparing it with the previous reading;
 * the first call only sets the baseline and returns 0.
 */
#include "media/link/side_traffic.h"

#include <cmath>

namespace kx::media {
namespace {

constexpr double kSmoothingS = 1.0;

}  // namespace

double SideTraffic::bps(Clock::time_point now) {
    const std::uint64_t bytes = bytes_.load(std::memory_order_relaxed);
    if (read_at_ != Clock::time_point{}) {
        const double dt = std::chrono::duration<double>(now - read_at_).count();
        if (dt <= 0) return bps_;
        // The weight follows the time since the last read, so uneven reads smooth alike: 1 s gives
        // about 0.63, 0.1 s about 0.095.
        const double a = 1 - std::exp(-dt / kSmoothingS);
        bps_ += a * ((bytes - read_) * 8.0 / dt - bps_);
    }
    read_ = bytes;
    read_at_ = now;
    return bps_;
}

}  // namespace kx::media
