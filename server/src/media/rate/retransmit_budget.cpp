/*
 * A token bucket counted in packets, starting full: each grant takes one token, and time refills
 * it in proportion to the estimate. A share of 0.1 at 1.2 Mbit/s with 1500-byte packets gives 10
 * tokens a second.
 */
#include "retransmit_budget.h"

#include <algorithm>

namespace kx::media {

RetransmitBudget::RetransmitBudget(double share, double burst, double packet_bytes)
    : share_(share), burst_(burst), packet_bits_(packet_bytes * 8), tokens_(burst) {}

bool RetransmitBudget::take(double estimate_bps, Clock::time_point now) {
    // The first call has no earlier time to measure from, so it only starts the clock.
    if (last_ != Clock::time_point{}) {
        const double dt = std::chrono::duration<double>(now - last_).count();
        tokens_ =
            std::min(burst_, tokens_ + std::max(0.0, dt) * share_ * estimate_bps / packet_bits_);
    }
    last_ = now;
    if (tokens_ >= 1) {
        tokens_ -= 1;
        ++granted_;
        return true;
    }
    ++refused_;
    return false;
}

}  // namespace kx::media
