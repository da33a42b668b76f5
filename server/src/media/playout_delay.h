// The playout-delay RTP header extension: the sender tells the browser how long it may hold a
// frame before showing it. A game stream says "not at all" (0 and 0), and the browser then shows
// each frame as soon as it is decoded instead of smoothing playout over a jitter buffer.
#pragma once

#include <array>
#include <cstdint>
#include <string_view>

namespace kx::media {

inline constexpr std::string_view kPlayoutDelayUri =
    "http://www.webrtc.org/experiments/rtp-hdrext/playout-delay";

// The extension's three bytes: the minimum and the maximum delay, 12 bits each in 10 ms units
// (rounded down, at most 40950 ms).
std::array<std::uint8_t, 3> playout_delay_bytes(int min_ms, int max_ms);

}  // namespace kx::media
