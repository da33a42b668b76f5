/*
 * Packs the two delays as 12-bit fields, high bits first and minimum before maximum: 100 and 200
 * ms become 10 and 20 units, bytes 00 A0 14.
 */
#include "media/playout_delay.h"

#include <algorithm>

namespace kx::media {

std::array<std::uint8_t, 3> playout_delay_bytes(int min_ms, int max_ms) {
    // 4095 units is the most 12 bits hold; a larger maximum would spill into the minimum's low
    // bits.
    const auto units = [](int ms) { return static_cast<unsigned>(std::clamp(ms, 0, 40950) / 10); };
    const unsigned lo = units(min_ms), hi = units(max_ms);
    return {static_cast<std::uint8_t>(lo >> 4),
            static_cast<std::uint8_t>(((lo & 0xF) << 4) | (hi >> 8)),
            static_cast<std::uint8_t>(hi & 0xFF)};
}

}  // namespace kx::media
