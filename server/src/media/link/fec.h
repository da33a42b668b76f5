// Forward error correction toward the browser, at the GStreamer edge: ULPFEC inside RED, as
// browsers take it, made by webrtcbin's own encoders once the transceiver asks for it.
//
// GStreamer 1.22.0's RED encoder keeps only the transport-wide sequence number extension of the
// packet it wraps, and writes it under id 1 whatever the answer negotiated; the parity packets
// carry none at all. Without that number the browser's feedback would not cover the packets,
// and the rate estimate would starve. So every packet leaving the RED encoder is put right here:
// the sequence number extension under the negotiated id (a placeholder the session fills in),
// and the playout delay the link asks for.
#pragma once

#include <gst/gst.h>

#include <memory>
#include <optional>
#include <string_view>

#include "media/link/offered_video.h"

namespace kx::media {

class Link;
// The payload types for ULPFEC inside RED that the offer's video section lists, or nothing
// when it lacks either.
std::optional<FecTypes> offered_fec(std::string_view offer_sdp);

// Before the offer is answered: the answer then keeps RED and ULPFEC, at first with no parity.
void offer_fec(GstElement* webrtc);

// From before the offer is answered: as webrtcbin makes its FEC encoders, the RED encoder's
// packets are put right (see above), with extension ids `twcc_id` and `delay_id` (0: not
// negotiated), and the parity encoder is handed to `link`, which sizes it.
void watch_fec(GstElement* webrtc, const std::shared_ptr<Link>& link, int twcc_id, int delay_id);

// Puts one RTP packet from the RED encoder right, in place; the buffer must be writable. Its
// playout delay is `delay_ms`. Exposed for tests.
void restore_extensions(GstBuffer* packet, int twcc_id, int delay_id, int delay_ms);

}  // namespace kx::media
