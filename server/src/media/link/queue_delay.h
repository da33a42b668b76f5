// The queue standing on the way to the browser, from the transport-wide feedback's per-packet
// times. A packet's one-way delay (arrival minus send time, each by its own side's clock) is the
// path's fixed delay plus whatever queue it met; the smallest delay seen lately is the fixed
// part, so the excess is the queue. A frame's packets meet a short queue of their own making at a
// bottleneck, which drains before the next frame; the smallest excess within a report (a report
// spans more than a frame) is the queue that did not drain: the link is carrying too much. It
// shows a slow overshoot that the mean gradient, within its noise, misses.
//
// A route that changes makes the path longer at one stroke, and the excess then holds level: a
// queue never does, since it grows while the link carries too much and drains once it carries
// less. An excess that has held level for a second is taken as the path's new fixed delay. Plain
// C++.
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
    struct Reading {
        double standing_ms = 0;  // the queue that did not drain within the report
        // Above 0 in the report that took a level excess as the path's new fixed delay: by how
        // much the path grew.
        double path_grew_ms = 0;
        // The mean growth of the delay from one packet to the next (arrival gap minus send gap)
        // over the report; 0 with fewer than two packets.
        double gradient_ms = 0;
    };

    // The packets of one report that arrived, in the order they were sent; nothing when none
    // arrived.
    std::optional<Reading> on_report(const std::vector<Packet>& arrived);

    // An excess that holds within this band for this long is the path, not a queue.
    static constexpr double kLevelMinMs = 8;
    static constexpr double kLevelBandMs = 4;
    static constexpr std::int64_t kLevelHoldNs = 1'000'000'000;
    // ... or this long when it began with a jump from one packet to the next: a queue grows by
    // at most a packet's time on the wire at a time, and a link that stalled drains after.
    static constexpr std::int64_t kJumpHoldNs = 400'000'000;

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
    // The excess holding level since `since_ns` (sender's clock), between `low` and `high`.
    struct Level {
        std::int64_t since_ns = 0;
        double low = 0, high = 0;
    };
    std::optional<Level> level_;
    std::int64_t last_delay_ns_ = -1;  // of the last packet that arrived
    std::int64_t jump_sent_ns_ = -1;   // the last packet that arrived a level later than its
                                       // predecessor
};

}  // namespace kx::media
