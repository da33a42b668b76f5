#include "media/link/retransmission.h"

#ifndef GST_USE_UNSTABLE_API
#define GST_USE_UNSTABLE_API
#endif
#include <gst/webrtc/webrtc.h>

#include "media/link/link.h"

namespace kx::media {
namespace {

// Set while a request is sent again from inside its own probe.
thread_local bool repeating = false;

}  // namespace

void Link::offer_retransmission(GstElement* webrtc) {
    GstWebRTCRTPTransceiver* trans = nullptr;
    g_signal_emit_by_name(webrtc, "get-transceiver", 0, &trans);
    if (!trans) return;
    g_object_set(trans, "do-nack", TRUE, nullptr);
    gst_object_unref(trans);
}

// A retransmission that is lost as well costs the picture the browser's retry interval (about
// 100 ms: a receive-only browser knows no round trip). So on a link that loses packets without
// queueing, each retransmission goes twice; where the link queues, the copy would only deepen
// the queue. The copy draws on the budget after the original.
GstPadProbeReturn pass_retransmission_request(Link& link, GstPad* pad, GstEvent* event) {
    if (repeating || !event || GST_EVENT_TYPE(event) != GST_EVENT_CUSTOM_UPSTREAM ||
        !gst_event_has_name(event, "GstRTPRetransmissionRequest"))
        return GST_PAD_PROBE_OK;
    if (link.over_tcp()) return GST_PAD_PROBE_DROP;  // TCP has delivered it, or will
    const auto [go, twice] = link.on_retransmission_request();
    if (twice) {
        repeating = true;
        gst_pad_send_event(pad, gst_event_copy(event));
        repeating = false;
    }
    return go ? GST_PAD_PROBE_OK : GST_PAD_PROBE_DROP;
}

}  // namespace kx::media
