// Repairs the losses that the browser's transport-wide feedback reveals. A receive-only browser
// asks again for a lost packet only after about 100 ms (it knows no round trip), so on a lossy
// link a lost request, or a lost retransmission, costs the picture a visible stall. The feedback
// reports every packet, retransmissions included, a few times a second: a video packet reported
// lost is sent again unless a later copy of it is already on its way or has arrived. Plain C++:
// the caller records what left (by transport-wide number) and passes the reports on.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <optional>

namespace kx::media {

class LossRepair {
public:
    using Clock = std::chrono::steady_clock;

    // A packet left with transport-wide number `transport_seq`, carrying the video packet
    // `media_seq` (for a retransmission: the original's number).
    void on_sent(std::uint16_t transport_seq, std::uint16_t media_seq, Clock::time_point now);
    // The browser's report on one transport-wide number. Returns the video packet to send
    // again, if it needs it.
    std::optional<std::uint16_t> on_report(std::uint16_t transport_seq, bool received,
                                           Clock::time_point now);

private:
    // A few seconds of packets; older numbers are simply no longer known.
    static constexpr std::size_t kSlots = 4096;
    struct Sent {
        bool known = false;
        std::uint16_t transport_seq = 0;
        std::uint16_t media_seq = 0;
        Clock::time_point at{};
    };
    struct Media {
        bool known = false;
        bool arrived = false;
        std::uint16_t media_seq = 0;
        std::uint16_t latest_copy = 0;  // the transport-wide number it last left with
    };
    std::array<Sent, kSlots> sent_{};
    std::array<Media, kSlots> media_{};
};

}  // namespace kx::media
