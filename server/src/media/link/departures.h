// When each packet of a connection really left for the network. The RTP session stamps a packet
// as it passes, but the packet still crosses the retransmission sender, a queue and the
// encryption before the socket: on a busy machine it waits there for a core, and that wait would
// read as a queue on the way to the browser, so the rate would be cut for the server's own lack
// of CPU. Stamped instead just before the socket, by the packet's transport-wide number, the
// wait is the server's and no longer the link's. Plain C++.
#pragma once

#include <array>
#include <cstdint>
#include <mutex>
#include <optional>
#include <span>

namespace kx::media {

// The transport-wide number of an RTP packet (SRTP leaves the header and its extensions in the
// clear) carried in one-byte header extension `twcc_id`; nothing for RTCP, DTLS, STUN or a
// packet without it.
std::optional<std::uint16_t> transport_seq_of(std::span<const std::uint8_t> packet, int twcc_id);

class Departures {
public:
    void stamp(std::uint16_t seq, std::int64_t ns);
    // When the packet left, while it is among the last few thousand.
    std::optional<std::int64_t> left_at(std::uint16_t seq) const;

private:
    static constexpr std::size_t kSlots = 4096;  // over a second of packets at the top rate
    struct Slot {
        std::uint32_t seq = UINT32_MAX;  // none
        std::int64_t ns = 0;
    };
    mutable std::mutex mutex_;  // the sending thread stamps, the feedback thread reads
    std::array<Slot, kSlots> slots_{};
};

}  // namespace kx::media
