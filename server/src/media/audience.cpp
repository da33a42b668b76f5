// Drivers first: a new watcher is admitted only while the server's measured CPU leaves room for
// it and for the drivers' views, and while the machine is short the watchers give way (see
// audience_policy.h): the busy views' watchers move to the low-rate encoding, then the newest
// watcher is ended, one at a time.
#include <cstdio>

#include "media/connection.h"
#include "media/media_server.h"

namespace kx::media {

// Sums the cores to hold back for other views, then lets the policy decide. On success the policy
// records the ticket with its cost, so a watcher that ends early has to be reported through
// watcher_gone, or its share stays taken until the meter has seen it.
bool MediaServer::admit_watcher(int ticket, sim::Slot s) {
    const int v = sim::index(s);
    // The views of held stations that do not run yet stay free for their drivers.
    double reserved = 0;
    // The watcher's own view is left out because cost() already charges for starting it. With two
    // other views reserved, 0.40 is held back; a watcher that starts its view costs 0.225, and
    // with the 0.15 margin it needs 0.775 cores of headroom.
    for (int other = 0; other < 4; ++other)
        if (other != v && view_reserved_[other]) reserved += AudiencePolicy::kViewCores;
    // One time for both the decision and the log, so the figures printed are those that refused
    // the watcher.
    const auto now = AudiencePolicy::Clock::now();
    std::lock_guard lock(audience_mutex_);
    if (audience_.admit(ticket, v, view_running_[v], reserved, now)) return true;
    std::fprintf(stderr,
                 "media: a watcher of %s refused: the server is at capacity for watchers (%.2f "
                 "cores free, %.2f kept for drivers' views, %.2f needed)%s\n",
                 std::string(sim::slot_name(s)).c_str(), audience_.headroom(now), reserved,
                 audience_.cost(v, view_running_[v]) + AudiencePolicy::kMarginCores,
                 audience_.watchers_down() ? "; its watchers give way" : "");
    return false;
}

void MediaServer::watcher_gone(int ticket) {
    std::lock_guard lock(audience_mutex_);
    audience_.forget(ticket);
}

// Moving down saves 0.015 cores a watcher against 0.07 for the extra encoding, so a view needs at
// least five: five save 0.075, four only 0.06.
bool MediaServer::watchers_down(int watchers) const {
    return audience_down_ && AudiencePolicy::worth_moving_down(watchers);
}

// True before the first CPU reading; after that it takes 0.22 cores of headroom, the encoding's
// 0.07 plus the margin.
bool MediaServer::low_encoder_fits() {
    std::lock_guard lock(audience_mutex_);
    return audience_.low_encoder_fits(AudiencePolicy::Clock::now());
}

// Takes one reading, refreshes the reserved views and carries out at most one step. The policy
// counts calls as consecutive readings, so the rate of calls sets how soon it reacts.
void MediaServer::watch_audience() {
    const double used = cpu_.cores();
    const CpuReading reading{cpu_.available_cores(), used, cpu_.idle_cores(), encoders_behind_};
    const LobbySnapshot lobby = context_.lobby();
    for (sim::Slot s : sim::kSlots) {
        const int v = sim::index(s);
        // A running view's cost is already in the measured CPU; reserving it as well would count
        // it twice.
        view_reserved_[v] = !lobby[v].user.empty() && !view_running_[v];
    }
    std::vector<Audience> audience;
    int watchers = 0;
    for (const auto& [id, connection] : connections_) {
        audience.push_back({id, connection->driver, connection->admission_id});
        watchers += !connection->driver;
    }
    GiveWay step;
    {
        // Held for the policy's update only: watcher_gone takes the same mutex, so the removal
        // below runs without it.
        std::lock_guard lock(audience_mutex_);
        step = audience_.update(reading, watchers, AudiencePolicy::Clock::now());
    }
    // The count goes up first, so checks without connections count towards the tenth too.
    if (++audience_checks_ % 10 == 0 && !connections_.empty())
        std::fprintf(stderr,
                     "media: CPU: %.2f of %.2f cores used, %.2f of them idle; %d watchers%s\n",
                     used, reading.available, reading.idle.value_or(-1), watchers,
                     audience_down_ ? ", giving way" : "");
    const char* why = encoders_behind_ ? "the encoders fall behind" : "no CPU left";
    switch (step) {
        case GiveWay::None:
            return;
        case GiveWay::WatchersDown:
            // Nothing moves here: the flag changes what watchers_down() answers for each view.
            audience_down_ = true;
            std::fprintf(stderr,
                         "media: the server is short of CPU (%s; %.2f of %.2f cores used): "
                         "watchers of busy views move to the low-rate encoding, and new ones are "
                         "refused\n",
                         why, used, reading.available);
            return;
        case GiveWay::WatchersUp:
            audience_down_ = false;
            std::fprintf(stderr,
                         "media: the server has room again (%.2f of %.2f cores used): watchers "
                         "are back on the main encoding\n",
                         used, reading.available);
            return;
        case GiveWay::EndNewestWatcher:
            if (const auto id = first_to_give_way(audience)) {
                // Logged before the removal, while the reference into connections_ still holds.
                const Connection& connection = *connections_.at(*id);
                std::fprintf(stderr,
                             "media: the server is still short of CPU (%s; %.2f of %.2f cores "
                             "used): the newest watcher, of %s, gives way\n",
                             why, used, reading.available,
                             std::string(sim::slot_name(connection.slot)).c_str());
                remove_connection(*id, "gave way: the server is short of CPU");
            }
            return;
    }
}

}  // namespace kx::media
