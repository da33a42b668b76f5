// A connection's traffic beside its RTP: the data channels (the input echoes and the
// acknowledgements of every input), RTCP, STUN and DTLS. It shares the way to the browser with
// the video, but the transport-wide feedback covers none of it; on a slow link it is a good part
// of what the link carries. Counted as it leaves, read as a rate smoothed over about a second.
// Plain C++.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>

namespace kx::media {

class SideTraffic {
public:
    using Clock = std::chrono::steady_clock;

    // A packet of `bytes` left (any thread).
    void add(std::size_t bytes) { bytes_.fetch_add(bytes, std::memory_order_relaxed); }
    // Bits a second lately (one reader at a time).
    double bps(Clock::time_point now);

private:
    std::atomic<std::uint64_t> bytes_{0};
    std::uint64_t read_ = 0;
    Clock::time_point read_at_{};
    double bps_ = 0;
};

}  // namespace kx::media
