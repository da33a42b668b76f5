// Retransmission of lost packets on the browser's NACKs (in the RTX form its offer negotiates),
// at the GStreamer edge; how many may go is the budget's (retransmission_policy.h).
#pragma once

#include <gst/gst.h>

namespace kx::media {

class Link;

// A request to send a packet again, on its way up from the payloader to the retransmission
// sender's pad `pad`: passed within the link's budget (twice where the link loses packets
// without queueing), dropped over TCP or beyond the budget.
GstPadProbeReturn pass_retransmission_request(Link& link, GstPad* pad, GstEvent* event);

}  // namespace kx::media
