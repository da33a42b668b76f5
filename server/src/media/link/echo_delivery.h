// How the server's echoes on the `input` channel travel back.
#pragma once

#include <gst/gst.h>

#include <memory>

namespace kx::media {

class Link;

// The page opens `input` unordered and never retransmitted, and the server's echoes inherit
// that: a lost echo costs nothing later, which keeps the round trips the page shows honest on a
// lossy link. Behind a full queue, though, it feeds itself: every echo dropped there is skipped
// by a FORWARD-TSN, every stale FORWARD-TSN draws an immediate SACK, and each SACK that still
// lags behind the skip point draws another FORWARD-TSN, so one round trip of queueing delay
// keeps hundreds of control packets a second in flight, and they keep the queue full. So while
// the connection's link shows queueing, echoes leave this side unordered but reliable: a lost
// one is resent, nothing is ever skipped. The page's packets toward the server keep the
// channel's own rules.
void guard_echoes(GstElement* webrtc, const std::shared_ptr<Link>& link);

}  // namespace kx::media
