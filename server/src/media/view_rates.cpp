// Each view's encoder rate follows the links of the connections that show it.
#include <cstdio>
#include <cstdlib>

#include "media_server.h"
#include "peer.h"
#include "rate/view_rate.h"

namespace kx::media {
namespace {

constexpr double kHeadroom = 0.15;  // retransmissions, packet headers, encoder overshoot
constexpr double kMinBitrate = 150'000;
constexpr double kMaxBitrate = 1'500'000;
constexpr double kChange = 0.03;  // smaller changes are not worth a reconfiguration

}  // namespace

// Works in two passes: the first reads the link of each connection that is up and files the result
// under its view, the second derives one rate per view from that list. Each link's mutex is
// released before views_mutex_ is taken, so the two are not held together here.
void MediaServer::update_rates() {
    std::array<std::vector<ConnectionRate>, 4> by_view;
    const auto now = RateEstimator::Clock::now();
    for (const auto& [id, peer] : peers_) {
        if (!peer->up || peer->removed) continue;
        ConnectionRate c;
        c.driver = driver_of_[sim::index(peer->slot)] == id;
        {
            std::lock_guard lock(peer->link->mutex);
            peer->link->estimator.update(now);
            c.heard = peer->link->estimator.heard();
            c.estimate_bps = peer->link->estimator.estimate_bps();
        }
        by_view[sim::index(peer->slot)].push_back(c);
    }
    std::lock_guard lock(views_mutex_);
    for (sim::Slot s : sim::kSlots) {
        auto& view = views_[sim::index(s)];
        if (!view || !view->ok()) continue;
        const auto rate = view_rate(by_view[sim::index(s)], kHeadroom, kMinBitrate, kMaxBitrate);
        if (!rate) continue;
        const double now_bps = view->bitrate();
        // The step is measured against the current rate: at 1,000,000 bit/s a change under 30,000
        // is dropped. While the current rate is 0 the threshold is 0 too, so any rate gets
        // through.
        if (std::abs(*rate - now_bps) < kChange * now_bps) continue;
        view->set_bitrate(static_cast<int>(*rate));
    }
}

}  // namespace kx::media
