// Each view's encoder rates follow the links of the connections that show it: the main encoding
// the driver's (or, without a driver, the best watcher's), the low-rate one the slowest of the
// watchers that have moved to it.
#include <algorithm>
#include <cmath>
#include <optional>

#include "media/link/link_limits.h"
#include "media/media_server.h"
#include "media/peer.h"
#include "media/view/view_rate_policy.h"

namespace kx::media {
namespace {

using limits::kHeadroom;

void set_rate(ViewPipeline& view, Encoding e, double bps) {
    const double now = view.bitrate(e);
    if (std::abs(bps - now) >= limits::kRateChange * now)
        view.set_bitrate(e, static_cast<int>(bps));
}

}  // namespace

void MediaServer::update_rates() {
    struct Seen {
        Peer* peer;
        ConnectionRate rate;
        bool limited;  // its link has shown congestion: its estimate is a limit, not a floor
    };
    std::array<std::vector<Seen>, 4> by_view;
    const auto now = Link::Clock::now();
    for (const auto& [id, peer] : peers_) {
        if (!peer->up || peer->removed || !peer->tee_pad) continue;
        ConnectionRate c;
        c.driver = driver_of_[sim::index(peer->slot)] == id;
        const Link::Reading link = peer->link->read(now);
        c.heard = link.heard;
        c.estimate_bps = link.estimate_bps;
        by_view[sim::index(peer->slot)].push_back({peer.get(), c, link.limited});
    }
    std::lock_guard lock(views_mutex_);
    for (sim::Slot s : sim::kSlots) {
        auto& view = views_[sim::index(s)];
        if (!view || !view->ok()) continue;
        const auto& seen = by_view[sim::index(s)];
        const double main_bps = view->bitrate(Encoding::Main);
        double slowest = limits::kLowMaxBps;
        std::optional<double> driver_low;
        for (const Seen& c : seen) {
            const double usable = c.rate.estimate_bps * (1.0 - kHeadroom);
            // A connection still climbing from its start is not slow: only a link that has
            // shown congestion moves down.
            const Encoding e = c.peer->encoding.update(c.rate.driver, c.rate.heard && c.limited,
                                                       usable, main_bps, now);
            view->set_encoding(c.peer->tee_pad, e);
            if (e != Encoding::Low) continue;
            slowest = std::min(slowest, usable);
            if (c.rate.driver) driver_low = usable;
        }
        // The main encoding follows the connections that get it (all of them while none has
        // moved down yet).
        std::vector<ConnectionRate> rates;
        for (const Seen& c : seen)
            if (c.peer->encoding.current() == Encoding::Main) rates.push_back(c.rate);
        if (const auto rate = view_rate(rates, kHeadroom, limits::kMainMinBps, limits::kMainMaxBps))
            set_rate(*view, Encoding::Main, *rate);

        // A driver on the low encoding decides its rate, as it decides the main one's.
        set_rate(*view, Encoding::Low,
                 std::clamp(driver_low.value_or(slowest), limits::kLowMinBps, limits::kLowMaxBps));
    }
}

void MediaServer::refresh_picture(int peer_id) {
    const auto it = peers_.find(peer_id);
    if (it == peers_.end() || it->second->removed) return;
    std::lock_guard lock(views_mutex_);
    if (auto& view = views_[sim::index(it->second->slot)])
        view->request_key_frame(it->second->encoding.current());
}

}  // namespace kx::media
