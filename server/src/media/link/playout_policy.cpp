#include "media/link/playout_policy.h"

#include <algorithm>
#include <cmath>

namespace kx::media {
namespace {

using namespace std::chrono_literals;
constexpr auto kLossyFor = 20s;
constexpr double kSmoothing = 0.3;  // weight of a new loss reading
constexpr int kShrinkBy = 20;       // ms: smaller moves down are round-trip noise

}  // namespace

int PlayoutPolicy::update(double rtt_ms, double loss, Clock::time_point now, bool queueing) {
    loss_ = seen_ ? loss_ + kSmoothing * (std::clamp(loss, 0.0, 1.0) - loss_) : loss;
    seen_ = true;
    if (loss_ >= kLossy) lossy_until_ = now + kLossyFor;
    int target = 0;
    if (now < lossy_until_ && rtt_ms > kNearRttMs) {
        const double ms = std::min<double>(kMaxDelayMs, rtt_ms + kRepairMarginMs);
        target = int(std::ceil(ms / 10)) * 10;  // the extension counts in 10 ms
    }
    // Up at once (a stall is worse than a little more delay), down only by a clear step.
    if (queueing) target = std::min(target, delay_ms_);
    if (target > delay_ms_ || target == 0 || target <= delay_ms_ - kShrinkBy) delay_ms_ = target;
    return delay_ms_;
}

}  // namespace kx::media
