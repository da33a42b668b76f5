// The encoder rate of one view, from the estimates of the connections that show it. The
// station's driver is the one who must see: while the driver is connected, the view follows the
// driver's link alone. Without a driver the best watcher's link decides (a slower watcher gets
// what its link lets through, and repairs the rest).
#pragma once

#include <optional>
#include <vector>

namespace kx::media {

struct ConnectionRate {
    bool driver = false;
    bool heard = false;  // its estimate rests on feedback
    double estimate_bps = 0;
};

// The rate to encode at, or nothing while no connection has feedback yet (keep the current
// rate). `headroom` is the share of the estimate left for retransmissions and packet headers.
std::optional<double> view_rate(const std::vector<ConnectionRate>& connections, double headroom,
                                double min_bps, double max_bps);

}  // namespace kx::media
