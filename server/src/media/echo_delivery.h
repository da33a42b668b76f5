// How the server's echoes on the `input` channel travel back.
#pragma once

#include <gst/gst.h>

namespace kx::media {

// The page opens `input` unordered and never retransmitted, and the server's echoes inherit
// that. Behind a full queue this feeds itself: every echo dropped there is skipped by a
// FORWARD-TSN, every stale FORWARD-TSN draws an immediate SACK, and each SACK that still lags
// behind the skip point draws another FORWARD-TSN, so a round trip of queueing delay keeps
// hundreds of control packets a second in flight, which keep the queue full. Echoes leave this
// side unordered but reliable instead: a lost echo is resent, nothing is ever skipped, and the
// page's packets toward the server keep the channel's own rules.
void deliver_echoes_reliably(GstElement* webrtc);

}  // namespace kx::media
