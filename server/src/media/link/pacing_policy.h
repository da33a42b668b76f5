// Spreads a connection's video packets over time instead of sending each frame as one burst. A
// burst reaches a slow link at line rate and waits in its queue, and the input echoes that share
// the link wait behind it; paced a little faster than the link's estimate, the frame still
// arrives as soon as the link allows, but the queue forms here, where the echoes pass it. Plain
// C++: the caller tells each frame's size and rate, then asks how long each packet waits.
#pragma once

#include <chrono>
#include <cstddef>

namespace kx::media {

class Pacer {
public:
    using Clock = std::chrono::steady_clock;

    // `max_spread`: a frame takes at most this long, however large (a key frame on a slow link
    // must not hold back the frames behind it); `burst`: what may go at once after a pause.
    Pacer(Clock::duration max_spread, Clock::duration burst);

    // A frame of `bytes` comes next, for a link paced at `bps` (0: not paced).
    void start_frame(std::size_t bytes, double bps);
    // How long a packet of `bytes` of that frame waits before it goes, if sent at `now`.
    Clock::duration wait(std::size_t bytes, Clock::time_point now);

private:
    Clock::duration max_spread_, burst_;
    double bps_ = 0;
    Clock::time_point free_at_{};  // when what went before has left at the paced rate
};

}  // namespace kx::media
