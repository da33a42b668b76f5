// The queue standing on the way to the browser, from the transport-wide feedback's per-packet
// times. A packet's one-way delay (arrival minus send time, each by its own side's clock) is the
// path's fixed delay plus whatever queue it met; the smallest delay seen lately is the fixed
// part, so the excess is the queue. A frame's packets meet a short queue of their own making at a
// bottleneck, which drains before the next frame; the smallest excess within a report (a report
// spans more than a frame) is the queue that did not drain: the link is carrying too much. It
// shows a slow overshoot that the mean gradient, within its noise, misses. Plain C++.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <vector>

namespace kx::media {

class QueueDelay {
public:
    struct Packet {
        std::int64_t sent_ns;     // the sender's clock
        std::int64_t arrived_ns;  // the receiver's clock
    };

    // The packets of one report that arrived. Returns the standing queue in milliseconds, or
    // nothing when none arrived.
    std::optional<double> on_report(const std::vector<Packet>& arrived);

private:
    // The fixed delay is the least over the last 10 s: long enough to see past any queue the
    // rate control lets stand, short enough that the two clocks' drift does not matter.
    static constexpr int kBuckets = 10;
    static constexpr std::int64_t kBucketNs = 1'000'000'000;
    struct Bucket {
        std::int64_t second = -1;  // of the sender's clock
        std::int64_t least = 0;
    };
    std::array<Bucket, kBuckets> buckets_{};
};

}  // namespace kx::media
