/*
 * Turns unordered, never-retransmitted SCTP messages into reliable ones while the link queues.
 * guard_echoes() finds the SCTP encoder and has watch_pad() put a probe on its sink pads;
 * on_buffer() then judges a message by its send metadata and by what Link::queueing() says at that
 * moment. The probes hold references of their own to the Link.
 */
#include "media/link/echo_delivery.h"

#include <gst/sctp/sctpsendmeta.h>

#include "media/callback_data.h"
#include "media/link/link.h"
#include "media/webrtcbin_parts.h"

namespace kx::media {
namespace {

GstPadProbeReturn on_buffer(GstPad*, GstPadProbeInfo* info, gpointer data) {
    GstBuffer* buffer = GST_PAD_PROBE_INFO_BUFFER(info);
    const GstSctpSendMeta* meta = buffer ? gst_sctp_buffer_get_send_meta(buffer) : nullptr;
    // Only the never-retransmitted kind: `events` and anything reliable stay as they are.
    if (!meta || meta->ordered || meta->pr != GST_SCTP_SEND_META_PARTIAL_RELIABILITY_RTX ||
        meta->pr_param != 0)
        return GST_PAD_PROBE_OK;
    auto& link = *from_callback<LinkRef>(data);
    if (!link.queueing()) return GST_PAD_PROBE_OK;
    // gst_buffer_make_writable() may hand back a copy and give up the original, so the probe must
    // pass the new pointer on and look the metadata up again: `meta` may point into the old
    // buffer.
    buffer = gst_buffer_make_writable(buffer);
    GST_PAD_PROBE_INFO_DATA(info) = buffer;
    gst_sctp_buffer_get_send_meta(buffer)->pr = GST_SCTP_SEND_META_PARTIAL_RELIABILITY_NONE;
    return GST_PAD_PROBE_OK;
}

void watch_pad(GstElement*, GstPad* pad, gpointer data) {
    if (GST_PAD_DIRECTION(pad) != GST_PAD_SINK) return;
    gst_pad_add_probe(pad, GST_PAD_PROBE_TYPE_BUFFER, on_buffer,
                      callback_data(from_callback<LinkRef>(data)), free_callback_data<LinkRef>);
}

}  // namespace

void guard_echoes(GstElement* webrtc, const std::shared_ptr<Link>& link) {
    GstElement* enc = webrtcbin_parts::sctp_encoder(webrtc);
    if (!enc) {
        webrtcbin_parts::part_missing("SCTP encoder",
                                      "input echoes are not thinned out while the link queues");
        return;
    }
    // Channels get their pads as they open: the ones there now, and the ones to come.
    connect_signal(enc, "pad-added", G_CALLBACK(watch_pad), LinkRef(link));
    // The signal is connected first, so a pad opened meanwhile is not missed. A pad met both ways
    // carries two probes; once the first has lifted the limit, the second finds nothing to match.
    GstIterator* it = gst_element_iterate_sink_pads(enc);
    GValue item = G_VALUE_INIT;
    LinkRef ref = link;
    while (gst_iterator_next(it, &item) == GST_ITERATOR_OK) {
        watch_pad(enc, GST_PAD(g_value_get_object(&item)), &ref);
        g_value_reset(&item);
    }
    g_value_unset(&item);
    gst_iterator_free(it);
    gst_object_unref(enc);
}

}  // namespace kx::media
