// Which of a view's two encodings one connection gets: the main one (1280 x 720), which follows
// the driver's link, or the low-rate one (640 x 360) for connections whose link cannot carry
// the main one. The driver moves down only when its own link is too slow for a 1280-wide
// picture, and then the low encoding follows the driver's link. A watcher moves down as soon as its
// link falls clearly short of the main rate, so it never drags the driver's picture down. It
// cannot prove more than the low encoding sends, so after a while on it with a calm link, it is
// moved up on trial: it stays if its link then grows to the main rate, and a link that queues
// instead sends it back down for twice as long as before. Plain C++; the caller passes the
// time.
#pragma once

#include <chrono>

namespace kx::media {

enum class Encoding { Main, Low };

// What a connection's link shows.
struct LinkState {
    bool heard = false;     // its estimate rests on feedback and congestion has cut it: a limit
    double usable_bps = 0;  // what it carries for the picture: its estimate less the headroom
    bool calm = false;      // it has carried all it was sent for a while (RateEstimator::calm)
};

class EncodingChoice {
public:
    using Clock = std::chrono::steady_clock;

    // `main_bps`: the main encoding's current rate.
    Encoding update(bool driver, const LinkState& link, double main_bps, Clock::time_point now);
    Encoding current() const { return current_; }

private:
    Encoding current_ = Encoding::Main;
    Clock::time_point since_{};
    Clock::time_point short_since_{};  // the driver's link has been too slow for main since
    bool was_driver_ = false;
    Clock::duration low_for_{};  // on the low encoding: the wait before a watcher's next trial
    double trial_from_ = 0;      // the usable rate a watcher on trial moved up with; 0 when none
};

}  // namespace kx::media
