/*
 * Reads the transport-wide sequence number from an RTP packet's one-byte header extensions, and
 * keeps a time for each number in a fixed table. Old entries are simply overwritten.
 */
#include "media/link/departures.h"

namespace kx::media {

std::optional<std::uint16_t> transport_seq_of(std::span<const std::uint8_t> p, int twcc_id) {
    // RTP version 2, and not one of RTCP's packet types (which share the port under bundling).
    if (p.size() < 12 || (p[0] >> 6) != 2 || !(p[0] & 0x10)) return std::nullopt;
    const int pt = p[1] & 0x7F;
    if (pt >= 64 && pt <= 95) return std::nullopt;
    // The fixed header is 12 bytes plus 4 per contributing source: with two sources the extension
    // starts at byte 20.
    std::size_t at = 12 + 4 * std::size_t(p[0] & 0x0F);
    if (p.size() < at + 4 || p[at] != 0xBE || p[at + 1] != 0xDE) return std::nullopt;
    const std::size_t end = at + 4 + 4 * std::size_t(p[at + 2] << 8 | p[at + 3]);
    if (p.size() < end) return std::nullopt;
    for (at += 4; at < end;) {
        const int id = p[at] >> 4;
        if (id == 0) {  // padding
            ++at;
            continue;
        }
        if (id == 15) break;  // no more elements
        // The low four bits hold the length minus one: 0x31 is id 3 with two data bytes, so the
        // next element is three bytes on.
        const std::size_t length = (p[at] & 0x0F) + 1;
        if (at + 1 + length > end) break;
        if (id == twcc_id && length == 2) return std::uint16_t(p[at + 1] << 8 | p[at + 2]);
        at += 1 + length;
    }
    return std::nullopt;
}

void Departures::stamp(std::uint16_t seq, std::int64_t ns) {
    std::lock_guard lock(mutex_);
    slots_[seq % kSlots] = {seq, ns};
}

std::optional<std::int64_t> Departures::left_at(std::uint16_t seq) const {
    std::lock_guard lock(mutex_);
    const Slot& s = slots_[seq % kSlots];
    // Numbers kSlots apart share a slot, so a mismatch means this one was overwritten or never
    // stamped.
    if (s.seq != seq) return std::nullopt;
    return s.ns;
}

}  // namespace kx::media
