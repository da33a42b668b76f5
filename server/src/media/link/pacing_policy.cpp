/*
 * Keeps a running time at which the paced link is free again: start_frame sets the rate, then each
 * wait call books one packet onto that time, so calls must follow sending order.
 */
#include "media/link/pacing_policy.h"

#include <algorithm>

namespace kx::media {

Pacer::Pacer(Clock::duration max_spread, Clock::duration burst)
    : max_spread_(max_spread), burst_(burst) {}

void Pacer::start_frame(std::size_t bytes, double bps) {
    if (bps <= 0) {
        bps_ = 0;
        return;
    }
    const double spread_s = std::chrono::duration<double>(max_spread_).count();
    // With a 100 ms spread, 25,000 bytes need 2 Mbit/s, so a 1 Mbit/s rate is raised to that.
    bps_ = std::max(bps, bytes * 8.0 / spread_s);
}

Pacer::Clock::duration Pacer::wait(std::size_t bytes, Clock::time_point now) {
    if (bps_ <= 0) {
        free_at_ = now;
        return {};
    }
    // Unused time after a pause lets a little go at once, no more.
    free_at_ = std::max(free_at_, now - burst_);
    const Clock::time_point send_at = std::max(now, free_at_);
    free_at_ += std::chrono::duration_cast<Clock::duration>(
        std::chrono::duration<double>(bytes * 8.0 / bps_));
    return send_at - now;
}

}  // namespace kx::media
