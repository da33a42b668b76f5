// Drivers first. Drivers and watchers share each view's encoder, and every watcher costs the
// server its own sending and encryption: an audience that outgrows the machine would take the
// CPU the encoders need, and every picture, the drivers' included, would stutter. So a new
// watcher is admitted only while the server's measured CPU leaves room for it and for the
// drivers, and when the machine runs short anyway (other programs, a watcher admitted in a quiet
// moment), the watchers give way: first those of the busiest views move to the low-rate
// encoding, whose few small packets cost a fraction of the main one's; if the machine is still
// short, the newest watcher is ended, one at a time. Drivers are never moved or ended for CPU.
// Plain C++: the caller passes the readings, once a second, and the time.
#pragma once

#include <chrono>
#include <deque>
#include <optional>
#include <utility>
#include <vector>

namespace kx::media {

// The server's CPU over the last second or so.
struct CpuReading {
    double available = 1;          // cores this process may use (affinity, cgroup quota)
    double used = 0;               // cores it used
    std::optional<double> idle;    // of the cores it may use, those left idle (the log's)
    bool encoders_behind = false;  // the views' encoders missed frames they were due
};

enum class GiveWay {
    None,
    WatchersDown,      // the watchers of views where it saves CPU move to the low-rate encoding
    WatchersUp,        // back to the main encoding: there is room again
    EndNewestWatcher,  // still short of the server's own CPU with the watchers down
};

class AudiencePolicy {
public:
    using Clock = std::chrono::steady_clock;

    // What the server's parts cost, in cores, from bench/watchers on this class of machine
    // (a 1280 x 720 view's drawing and encoding; a watcher's packets on either encoding).
    static constexpr double kViewCores = 0.2;
    static constexpr double kWatcherCores = 0.025;
    static constexpr double kLowWatcherCores = 0.01;
    static constexpr double kLowEncoderCores = 0.07;  // a view's low-rate encoding
    // Kept free beyond that: the drivers' extra frames, key frames, the meter's own error.
    static constexpr double kMarginCores = 0.15;

    // The reading of the last second; returns what the watchers should do now.
    GiveWay update(const CpuReading& reading, int watchers, Clock::time_point now);

    // Whether one more watcher (`ticket`) of `view` fits: kWatcherCores, plus kViewCores when
    // it starts the view (once for the view, however many watchers wait for it), beside
    // `reserved` cores kept for drivers still to come (views of held stations that do not run
    // yet). A watcher admitted is counted until the meter has seen it, or until it is gone.
    bool admit(int ticket, int view, bool view_running, double reserved, Clock::time_point now);
    // The watcher's connection ended: what it was counted for is free at once.
    void forget(int ticket);
    // What admitting a watcher of `view` would cost now, in cores.
    double cost(int view, bool view_running) const;

    // Whether a view with `watchers` on the main encoding is worth moving down: the watchers'
    // packets save more than its low-rate encoding costs.
    static bool worth_moving_down(int watchers);
    // Whether the server has room to start a view's low-rate encoding for a watcher whose link
    // dipped. On a busy machine it would not: that watcher keeps the main encoding (paced at its
    // rate, see Link::pace_at_least) rather than take a second encoder's CPU from the drivers'
    // views.
    bool low_encoder_fits(Clock::time_point now) const;

    bool watchers_down() const { return down_; }
    // The room the busiest of the last readings showed, less what was admitted since: cores.
    double headroom(Clock::time_point now) const;

private:
    double recent_admissions(Clock::time_point now) const;

    CpuReading last_{};
    std::deque<std::pair<Clock::time_point, double>> used_;  // the recent readings' cores used
    bool read_ = false;
    bool down_ = false;
    int short_for_ = 0;  // readings in a row that showed the machine short
    // ... short of the server's own CPU: only that ends watchers or refuses them. Encoders that
    // fall behind while the server has room are other programs' doing on a shared machine: the
    // watchers move down, but ending them would not give the encoders a core.
    int own_short_for_ = 0;
    bool down_own_ = false;            // down for the server's own lack of CPU
    Clock::time_point acted_{};        // when the watchers last moved or one was ended
    Clock::time_point roomy_since_{};  // down, and room for them all back up since
    Clock::time_point up_at_{};        // when the watchers last moved back up
    Clock::duration up_wait_ = std::chrono::seconds(20);  // of room before they move up
    struct Admitted {
        Clock::time_point at;
        int ticket;
        int view;
        double cores;
    };
    std::deque<Admitted> admitted_;
};

// A connection that could give way.
struct Audience {
    int id = 0;
    bool driver = false;
    int admitted = 0;  // order of admission: higher is newer
};
// Which connection gives way first: the newest watcher; never a driver.
std::optional<int> first_to_give_way(const std::vector<Audience>& connections);

}  // namespace kx::media
