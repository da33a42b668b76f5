#include "media/link/retransmission_policy.h"

#include <algorithm>

namespace kx::media {
namespace {
constexpr double kBurstSeconds = 0.5;
constexpr double kMinBurst = 4;
}  // namespace

RetransmitBudget::RetransmitBudget(double share, double burst, double packet_bytes)
    : share_(share), burst_(burst), packet_bits_(packet_bytes * 8), tokens_(burst) {}

bool RetransmitBudget::take(double estimate_bps, Clock::time_point now) {
    if (last_ != Clock::time_point{}) {
        const double dt = std::chrono::duration<double>(now - last_).count();
        const double per_second = share_ * estimate_bps / packet_bits_;
        // On a slow link a full burst would be seconds of its share, all sent into one queue.
        const double cap = std::clamp(kBurstSeconds * per_second, kMinBurst, burst_);
        tokens_ = std::min(cap, tokens_ + std::max(0.0, dt) * per_second);
    }
    last_ = now;
    if (tokens_ >= 1) {
        tokens_ -= 1;
        return true;
    }
    return false;
}

}  // namespace kx::media
