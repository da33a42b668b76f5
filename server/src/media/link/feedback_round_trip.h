// The round trip as the transport-wide feedback shows it: from when a packet left to when the
// report that saw it arrived back. The browser's receiver reports give the round trip once a
// second or so, and late after a route change; the feedback comes every few tens of ms. A
// report also waits at the browser for its next send time, so a single reading runs long: the
// least over the last second is close to the path's own round trip. Plain C++; times are
// nanoseconds of one monotonic clock.
#pragma once

#include <cstdint>
#include <deque>
#include <optional>

namespace kx::media {

class FeedbackRoundTrip {
public:
    // A report arrived at `now_ns`; the newest packet it saw arrive had left at `left_ns`.
    void on_report(std::int64_t left_ns, std::int64_t now_ns);
    // The least over the last second, in ms; nothing before the first report or after a second
    // without any.
    std::optional<double> ms(std::int64_t now_ns) const;

    static constexpr std::int64_t kWindowNs = 1'000'000'000;

private:
    struct Reading {
        std::int64_t at_ns;
        std::int64_t rtt_ns;
    };
    std::deque<Reading> readings_;  // increasing in rtt_ns: the least first
};

}  // namespace kx::media
