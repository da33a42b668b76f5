/*
 * Sets up ULPFEC inside RED for the outgoing video and mends the header extensions of the RED
 * packets. offered_fec() tells whether an offer lists both formats, offer_fec() asks the first
 * transceiver for them, and watch_fec() waits for the encoders: the parity one goes to the Link,
 * the RED one gets a probe. That probe, on_red_packet(), runs restore_extensions() on single
 * buffers and lists alike, with one reading of the Link's delay per call.
 */
#include "media/link/fec.h"

#ifndef GST_USE_UNSTABLE_API
#define GST_USE_UNSTABLE_API
#endif
#include <gst/rtp/rtp.h>
#include <gst/webrtc/webrtc.h>

#include "media/callback_data.h"
#include "media/link/link.h"
#include "media/playout_delay.h"
#include "media/sdp_text.h"
#include "media/webrtcbin_parts.h"

namespace kx::media {
namespace {

struct Watch {
    LinkRef link;
    int twcc_id, delay_id;
};

GstPadProbeReturn on_red_packet(GstPad*, GstPadProbeInfo* info, gpointer data) {
    const auto& w = from_callback<Watch>(data);
    const int delay_ms = w.link->playout_delay()->load(std::memory_order_relaxed);
    if (info->type & GST_PAD_PROBE_TYPE_BUFFER) {
        // Making the buffer writable may replace it by a copy, so `info->data` has to take the
        // result; otherwise the pad would push a buffer this probe has given up.
        GstBuffer* b = gst_buffer_make_writable(GST_PAD_PROBE_INFO_BUFFER(info));
        info->data = b;
        restore_extensions(b, w.twcc_id, w.delay_id, delay_ms);
    } else if (GstBufferList* list = GST_PAD_PROBE_INFO_BUFFER_LIST(info)) {
        list = gst_buffer_list_make_writable(list);
        info->data = list;
        for (guint i = 0, n = gst_buffer_list_length(list); i < n; ++i)
            restore_extensions(gst_buffer_list_get_writable(list, i), w.twcc_id, w.delay_id,
                               delay_ms);
    }
    return GST_PAD_PROBE_OK;
}

// In the one-byte header form id 0 is padding and 15 is reserved, so an extension passed as 0 (not
// negotiated) is skipped by restore_extensions().
bool one_byte_id(int id) { return id >= 1 && id <= 14; }

}  // namespace

std::optional<FecTypes> offered_fec(std::string_view offer_sdp) {
    const auto red = video_payload_type(offer_sdp, "red");
    const auto ulpfec = video_payload_type(offer_sdp, "ulpfec");
    if (!red || !ulpfec) return std::nullopt;
    return FecTypes{*red, *ulpfec};
}

void offer_fec(GstElement* webrtc) {
    GstWebRTCRTPTransceiver* trans = nullptr;
    g_signal_emit_by_name(webrtc, "get-transceiver", 0, &trans);
    if (!trans) return;
    g_object_set(trans, "fec-type", GST_WEBRTC_FEC_TYPE_ULP_RED, "fec-percentage", 0u, nullptr);
    gst_object_unref(trans);
}

void watch_fec(GstElement* webrtc, const std::shared_ptr<Link>& link, int twcc_id, int delay_id) {
    webrtcbin_parts::on_fec_encoders(webrtc, [w = Watch{link, twcc_id, delay_id}](
                                                 GstElement* red, GstElement* parity) {
        if (red) {
            GstPad* src = gst_element_get_static_pad(red, "src");
            gst_pad_add_probe(
                src, GstPadProbeType(GST_PAD_PROBE_TYPE_BUFFER | GST_PAD_PROBE_TYPE_BUFFER_LIST),
                on_red_packet, callback_data(Watch(w)), free_callback_data<Watch>);
            gst_object_unref(src);
        }
        if (parity) w.link->set_fec_encoder(parity);
    });
}

void restore_extensions(GstBuffer* packet, int twcc_id, int delay_id, int delay_ms) {
    GstRTPBuffer rtp = GST_RTP_BUFFER_INIT;
    if (!gst_rtp_buffer_map(packet, GST_MAP_READWRITE, &rtp)) return;
    gpointer data = nullptr;
    guint size = 0;
    // An element already under `twcc_id` is left alone; a two-byte one under id 1 is renamed in
    // place, its value kept; otherwise a zero placeholder is added. With `twcc_id` 5 the rename
    // writes 5 << 4 | 1 = 0x51, as the low four bits hold the length minus one.
    if (one_byte_id(twcc_id) &&
        !gst_rtp_buffer_get_extension_onebyte_header(&rtp, guint8(twcc_id), 0, &data, &size)) {
        if (twcc_id != 1 && gst_rtp_buffer_get_extension_onebyte_header(&rtp, 1, 0, &data, &size) &&
            size == 2) {
            // The element's own byte (id and length) comes just before its data.
            static_cast<guint8*>(data)[-1] = guint8(twcc_id << 4 | (size - 1));
        } else {
            const guint8 placeholder[2] = {0, 0};
            gst_rtp_buffer_add_extension_onebyte_header(&rtp, guint8(twcc_id), placeholder, 2);
        }
    }
    // Checked after the rename above: with `delay_id` 1, a sequence number still under id 1 would
    // pass for the delay, and none would be added.
    if (one_byte_id(delay_id) &&
        !gst_rtp_buffer_get_extension_onebyte_header(&rtp, guint8(delay_id), 0, &data, &size)) {
        const auto bytes = playout_delay_bytes(delay_ms, delay_ms);
        gst_rtp_buffer_add_extension_onebyte_header(&rtp, guint8(delay_id), bytes.data(),
                                                    bytes.size());
    }
    gst_rtp_buffer_unmap(&rtp);
}

}  // namespace kx::media
