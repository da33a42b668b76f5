#include "media/link/loss_repair_policy.h"

namespace kx::media {
namespace {

// Past this the frame it belonged to is long overdue: the browser asks for a key frame instead.
constexpr auto kMaxAge = std::chrono::milliseconds(1000);

}  // namespace

void LossRepair::on_sent(std::uint16_t transport_seq, std::uint16_t media_seq,
                         Clock::time_point now) {
    sent_[transport_seq % kSlots] = {true, transport_seq, media_seq, now};
    Media& m = media_[media_seq % kSlots];
    if (!m.known || m.media_seq != media_seq) m = {true, false, media_seq, transport_seq};
    m.latest_copy = transport_seq;
}

std::optional<std::uint16_t> LossRepair::on_report(std::uint16_t transport_seq, bool received,
                                                   Clock::time_point now) {
    const Sent& s = sent_[transport_seq % kSlots];
    if (!s.known || s.transport_seq != transport_seq) return std::nullopt;
    Media& m = media_[s.media_seq % kSlots];
    if (!m.known || m.media_seq != s.media_seq) return std::nullopt;
    if (received) {
        m.arrived = true;
        return std::nullopt;
    }
    // A later copy reports for itself; an arrived one needs nothing.
    if (m.arrived || m.latest_copy != transport_seq || now - s.at > kMaxAge) return std::nullopt;
    return s.media_seq;
}

}  // namespace kx::media
