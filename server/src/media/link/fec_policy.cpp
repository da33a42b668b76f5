#include "media/link/fec_policy.h"

#include <algorithm>
#include <cmath>

#include "media/link/playout_policy.h"

namespace kx::media {

int fec_percent(double rtt_ms, double loss) {
    if (loss < PlayoutPolicy::kLossy) return 0;
    // Near, a retransmission comes within a frame, unless it is lost as well: the browser asks
    // again only after about 100 ms. Where that happens often, parity spares the wait.
    if (rtt_ms <= PlayoutPolicy::kNearRttMs && loss < kHeavyLoss) return 0;
    // One parity packet per frame (five or six packets at the main rate) rebuilds any one loss
    // in it; more loss needs more of them.
    const double percent = 10 + 500 * loss;
    return std::clamp(int(std::lround(percent)), 0, kMaxFecPercent);
}

}  // namespace kx::media
