// Key frames on demand without flooding the link: a request is granted at once when the last
// key frame is old enough, otherwise it waits, and every request that waits meanwhile is served
// by that one later key frame. Plain C++; the caller passes the time.
#pragma once

#include <chrono>
#include <optional>

namespace kx::media {

class KeyFrameThrottle {
public:
    using Clock = std::chrono::steady_clock;

    explicit KeyFrameThrottle(Clock::duration min_gap) : min_gap_(min_gap) {}

    // A connection asks for a key frame. True: make one now (it is counted as made). False: one
    // is already due later, or will be; take_due() says when.
    bool request(Clock::time_point now);
    // True once when a waiting request has become due: make the key frame now.
    bool take_due(Clock::time_point now);
    // The encoder made a key frame for its own reasons: it serves waiting requests too.
    void made(Clock::time_point now);

private:
    Clock::duration min_gap_;
    std::optional<Clock::time_point> last_;
    bool waiting_ = false;
};

}  // namespace kx::media
