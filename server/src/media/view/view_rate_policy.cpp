/*
 * Picks the encoder rate: a heard driver's estimate, else the highest heard one, less the headroom
 * and clamped.
 */
#include "media/view/view_rate_policy.h"

#include <algorithm>

namespace kx::media {

std::optional<double> view_rate(const std::vector<ConnectionRate>& connections, double headroom,
                                double min_bps, double max_bps) {
    std::optional<double> driver, best;
    for (const ConnectionRate& c : connections) {
        // Skips an unheard driver too, so watchers decide until its feedback arrives.
        if (!c.heard) continue;
        if (c.driver) driver = c.estimate_bps;
        best = std::max(best.value_or(0.0), c.estimate_bps);
    }
    const std::optional<double> chosen = driver ? driver : best;
    if (!chosen) return std::nullopt;
    return std::clamp(*chosen * (1.0 - headroom), min_bps, max_bps);
}

}  // namespace kx::media
