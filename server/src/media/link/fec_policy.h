// How much forward error correction a connection's video carries (ULPFEC inside RED), from the
// link's loss and round trip. A lost packet costs a round trip to send again; where that is long
// and packets go missing, parity packets let the browser rebuild it at once. On a near link the
// repair comes within a frame anyway unless the loss is heavy (kHeavyLoss), and on a clean one
// nothing needs rebuilding: none there, since parity takes rate from the picture. Plain C++.
#pragma once

namespace kx::media {

// The share of the media's packets to add as parity, in percent (0 to kMaxFecPercent), for a
// round trip `rtt_ms` (below 0: not known) and a smoothed loss `loss` (0 to 1).
int fec_percent(double rtt_ms, double loss);

inline constexpr int kMaxFecPercent = 50;
inline constexpr double kHeavyLoss = 0.15;

}  // namespace kx::media
