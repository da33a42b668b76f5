#include "media/link/feedback_round_trip.h"

namespace kx::media {

void FeedbackRoundTrip::on_report(std::int64_t left_ns, std::int64_t now_ns) {
    const std::int64_t rtt = now_ns - left_ns;
    if (rtt < 0) return;
    // A reading no smaller than a newer one can never be the least again.
    while (!readings_.empty() && readings_.back().rtt_ns >= rtt) readings_.pop_back();
    readings_.push_back({now_ns, rtt});
    while (now_ns - readings_.front().at_ns > kWindowNs) readings_.pop_front();
}

std::optional<double> FeedbackRoundTrip::ms(std::int64_t now_ns) const {
    for (const Reading& r : readings_)
        if (now_ns - r.at_ns <= kWindowNs) return r.rtt_ns / 1e6;
    return std::nullopt;
}

}  // namespace kx::media
