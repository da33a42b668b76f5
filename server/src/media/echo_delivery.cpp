/*
 * Changes the SCTP send metadata of buffers on their way into webrtcbin's sctpenc, so that
 * messages marked unordered with zero retransmissions are sent reliably. deliver_echoes_reliably()
 * finds the encoder and puts a probe on its present and future sink pads; the probe then edits
 * matching buffers as they pass.
 */
#include "echo_delivery.h"

#include <gst/sctp/sctpsendmeta.h>

namespace kx::media {
namespace {

GstPadProbeReturn make_reliable(GstPad*, GstPadProbeInfo* info, gpointer) {
    GstBuffer* buffer = GST_PAD_PROBE_INFO_BUFFER(info);
    GstSctpSendMeta* meta = buffer ? gst_sctp_buffer_get_send_meta(buffer) : nullptr;
    // Only the never-retransmitted kind: `events` and anything reliable stay as they are.
    if (!meta || meta->ordered || meta->pr != GST_SCTP_SEND_META_PARTIAL_RELIABILITY_RTX ||
        meta->pr_param != 0)
        return GST_PAD_PROBE_OK;
    // Making the buffer writable may replace it with a copy and drop the old one, so the probe
    // must hand on the new pointer and look the metadata up again.
    buffer = gst_buffer_make_writable(buffer);
    GST_PAD_PROBE_INFO_DATA(info) = buffer;
    meta = gst_sctp_buffer_get_send_meta(buffer);
    meta->pr = GST_SCTP_SEND_META_PARTIAL_RELIABILITY_NONE;
    return GST_PAD_PROBE_OK;
}

void watch_pad(GstElement*, GstPad* pad, gpointer) {
    if (GST_PAD_DIRECTION(pad) == GST_PAD_SINK)
        gst_pad_add_probe(pad, GST_PAD_PROBE_TYPE_BUFFER, make_reliable, nullptr, nullptr);
}

GstElement* find_sctpenc(GstElement* webrtc) {
    GstElement* found = nullptr;
    GstIterator* it = gst_bin_iterate_recurse(GST_BIN(webrtc));
    GValue item = G_VALUE_INIT;
    while (!found && gst_iterator_next(it, &item) == GST_ITERATOR_OK) {
        auto* e = GST_ELEMENT(g_value_get_object(&item));
        GstElementFactory* f = gst_element_get_factory(e);
        // Matches the factory name, as element names vary by instance. The extra reference
        // outlives the iterator's item and is released by deliver_echoes_reliably().
        if (f && g_str_equal(GST_OBJECT_NAME(f), "sctpenc")) found = GST_ELEMENT(gst_object_ref(e));
        g_value_reset(&item);
    }
    g_value_unset(&item);
    gst_iterator_free(it);
    return found;
}

}  // namespace

void deliver_echoes_reliably(GstElement* webrtc) {
    GstElement* enc = find_sctpenc(webrtc);
    if (!enc) {
        g_printerr("media: no sctpenc found\n");
        return;
    }
    // Connected before the existing pads are walked, so none added in between is missed. A pad
    // caught both ways gets two probes, and the second finds nothing left to change.
    g_signal_connect(enc, "pad-added", G_CALLBACK(watch_pad), nullptr);
    GstIterator* it = gst_element_iterate_sink_pads(enc);
    GValue item = G_VALUE_INIT;
    int n = 0;
    while (gst_iterator_next(it, &item) == GST_ITERATOR_OK) {
        watch_pad(enc, GST_PAD(g_value_get_object(&item)), nullptr);
        ++n;
        g_value_reset(&item);
    }
    g_value_unset(&item);
    gst_iterator_free(it);
    g_printerr("media: sctpenc found, %d sink pads\n", n);
    gst_object_unref(enc);
}

}  // namespace kx::media
