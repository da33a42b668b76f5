// Which of a view's two encodings one connection gets: the main one (1280 x 720), which follows
// the driver's link, or the low-rate one (640 x 360) for connections whose link cannot carry
// the main one. The driver moves down only when its own link is too slow for a 1280-wide
// picture, and then the low encoding follows the driver's link. A watcher moves down as soon as its
// link falls clearly short of the main rate, so it never drags the driver's picture down, and back
// up only after a while on the low encoding with a link that would carry the main one (it cannot
// show more than it is sent, so it is given time to prove it). Plain C++; the caller passes the
// time.
#pragma once

#include <chrono>

namespace kx::media {

enum class Encoding { Main, Low };

class EncodingChoice {
public:
    using Clock = std::chrono::steady_clock;

    // `usable_bps`: what the connection's link carries for the picture (its estimate less the
    // headroom); `main_bps`: the main encoding's current rate.
    Encoding update(bool driver, bool heard, double usable_bps, double main_bps,
                    Clock::time_point now);
    Encoding current() const { return current_; }

private:
    Encoding current_ = Encoding::Main;
    Clock::time_point since_{};
    Clock::time_point short_since_{};  // the driver's link has been too slow for main since
    bool was_driver_ = false;
};

}  // namespace kx::media
