// Every limit on what a connection's link and a view's encoders may send, in one place: the
// rate estimate's range, what retransmissions and pacing may take of it, when a lost picture is
// refreshed, and the encoders' rates that follow the links.
#pragma once

#include <chrono>

#include "media/link/rate_estimator.h"

namespace kx::media::limits {

using namespace std::chrono_literals;

// A connection's rate estimate: up to a little over the main encoding's top rate, since
// retransmissions and headers ride on top. Its floor lies below what a 0.25 Mbit/s link leaves
// the picture beside the data channels (their echoes and acknowledgements take 70-90 kbit/s of
// it): a floor above that keeps the link overflowing for good.
inline constexpr RateLimits kEstimate{80'000, 1'750'000, 1'200'000};

// Retransmissions may use this share of the estimate, and this many packets at once (the repair
// of one lost frame).
inline constexpr double kRetransmitShare = 0.25;
inline constexpr double kRetransmitBurst = 40;

// A round trip this much longer than the one the playout delay and parity were sized for moves
// them on at once, from the feedback (a route changed); smaller moves wait for the next check.
inline constexpr double kRepairRttStepMs = 20;

// Input echoes share the link with the picture: up to this share of the estimate, each echo
// taken as this many bytes on the wire (22 of its own, the rest headers), with a few at once.
// On a fast link every echo goes; on a slow one they are thinned out, so that they cannot crowd
// out the picture while the page still measures its round trip from those that come.
inline constexpr double kEchoShare = 0.2;
inline constexpr double kEchoBytes = 100;
inline constexpr double kEchoBurst = 4;

// The video's packets: at most this large (with the headers the path adds, well under the
// 1280 bytes every path takes), and half that on a slow link, so that one packet does not hold
// it long ahead of an echo (1200 bytes take 38 ms at 250 kbit/s).
inline constexpr int kPacketBytes = 1200;
inline constexpr int kSlowPacketBytes = 600;
inline constexpr double kSlowLinkBps = 600'000;

// Video is paced faster than the estimate, so the frame still leaves as fast as the link takes
// it; the estimate sits a little below the link for most of the time.
inline constexpr double kPaceFactor = 1.2;
// A frame is spread over at most this long, however large (a key frame on a slow link must not
// hold back the frames behind it); after a pause this much may go at once.
inline constexpr auto kPaceMaxSpread = 100ms;
inline constexpr auto kPaceBurst = 5ms;

// Feedback comes many times a second while video flows; this long without it means an outage
// (the link then asks for a key frame, and the estimate reads the outage as no congestion).
inline constexpr auto kFeedbackSilence = 700ms;
// A cut has emptied the queue after this: the key frame for a picture lost to an overflow waits
// that long.
inline constexpr auto kDrain = 700ms;

// The views' encoders. Each follows the links of the connections that show it, less a headroom
// for retransmissions, packet headers and encoder overshoot.
inline constexpr double kHeadroom = 0.15;
inline constexpr double kMainMinBps = 150'000;
inline constexpr double kMainMaxBps = 1'500'000;
inline constexpr int kMainStartBps = 1'000'000;
inline constexpr double kLowMinBps = 70'000;
inline constexpr double kLowMaxBps = 400'000;
inline constexpr int kLowStartBps = 300'000;
inline constexpr double kRateChange = 0.03;  // smaller changes are not worth a reconfiguration
inline constexpr auto kRateUpdate = 100ms;   // how often the encoders follow the links

// An encoder makes at most one key frame for requests within this gap.
inline constexpr auto kKeyFrameGap = 500ms;

}  // namespace kx::media::limits
