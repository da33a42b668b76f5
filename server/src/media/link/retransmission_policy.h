// How many lost packets a connection may have sent again: retransmissions share the link with
// the picture, and on a link that is already full they would only add to the queue (and be
// asked for again). A token bucket refilled at a share of the rate estimate; one token per
// packet. Plain C++; the caller passes the time.
#pragma once

#include <chrono>

namespace kx::media {

class RetransmitBudget {
public:
    using Clock = std::chrono::steady_clock;

    // `share`: the part of the estimated rate retransmissions may use; `burst`: packets that may
    // go at once (the repair of one lost frame), less on a slow link (at most half a second of
    // its share).
    RetransmitBudget(double share, double burst, double packet_bytes = 1200);

    // A request to send one packet again: true when it may go.
    bool take(double estimate_bps, Clock::time_point now);

private:
    double share_, burst_, packet_bits_;
    double tokens_;
    Clock::time_point last_{};
};

}  // namespace kx::media
