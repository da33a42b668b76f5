/*
 * Notes which video packet each transport-wide number carried as it leaves, then turns the numbers
 * a report calls missing into retransmission requests. record_sent_packets sets the ids and puts a
 * probe on the send pad; from then on record fills the history and repair_losses looks reported
 * numbers up in it. The two share the link's FeedbackRepair, whose mutex guards the history and
 * the video SSRC. A retransmission that passes the probe is noted under its new number, so its
 * loss can be repaired too.
 */
#include "media/link/loss_repair.h"

#include <gst/rtp/rtp.h>

#include "media/callback_data.h"
#include "media/link/link.h"
#include "media/link/probed_buffers.h"
#include "media/webrtcbin_parts.h"

namespace kx::media {
namespace {

void record(FeedbackRepair& r, GstBuffer* buffer, LossRepair::Clock::time_point now) {
    GstRTPBuffer rtp = GST_RTP_BUFFER_INIT;
    if (!gst_rtp_buffer_map(buffer, GST_MAP_READ, &rtp)) return;
    gpointer ext = nullptr;
    guint ext_size = 0;
    guint8 appbits = 0;
    // The offer's id may be carried in either header form, so both are tried. Two bytes are needed
    // because the number is 16 bits, high byte first: 0x12 0x34 reads as 4660.
    if ((gst_rtp_buffer_get_extension_onebyte_header(&rtp, r.twcc_id, 0, &ext, &ext_size) ||
         gst_rtp_buffer_get_extension_twobytes_header(&rtp, &appbits, r.twcc_id, 0, &ext,
                                                      &ext_size)) &&
        ext_size >= 2) {
        const auto* e = static_cast<const guint8*>(ext);
        const auto transport_seq = std::uint16_t(e[0] << 8 | e[1]);
        const guint ssrc = gst_rtp_buffer_get_ssrc(&rtp);
        std::lock_guard lock(r.mutex);
        const guint pt = gst_rtp_buffer_get_payload_type(&rtp);
        const auto* payload = static_cast<const guint8*>(gst_rtp_buffer_get_payload(&rtp));
        const guint length = gst_rtp_buffer_get_payload_len(&rtp);
        // Inside RED the first block header names what it carries: VP8 or parity.
        const bool parity =
            r.red_pt && pt == r.red_pt && length >= 1 && (payload[0] & 0x7F) == r.ulpfec_pt;
        if (parity) {
            // Rebuilt from the packets around it, or not at all: never sent again.
        } else if (pt == r.video_pt || (r.red_pt && pt == r.red_pt)) {
            // Retransmissions are told apart by an SSRC other than this one, so until a first
            // video packet has set it, packets with other payload types are not recorded.
            r.video_ssrc = ssrc;
            r.ssrc_known = true;
            r.losses.on_sent(transport_seq, gst_rtp_buffer_get_seq(&rtp), now);
        } else if (r.ssrc_known && ssrc != r.video_ssrc && length >= 2) {
            // A retransmission: its payload starts with the original's number.
            r.losses.on_sent(transport_seq, std::uint16_t(payload[0] << 8 | payload[1]), now);
        }
    }
    gst_rtp_buffer_unmap(&rtp);
}

GstPadProbeReturn on_sent(GstPad*, GstPadProbeInfo* info, gpointer data) {
    FeedbackRepair& r = from_callback<LinkRef>(data)->repair();
    const auto now = LossRepair::Clock::now();
    for_each_probed_buffer(info, [&](GstBuffer* b) { record(r, b, now); });
    return GST_PAD_PROBE_OK;
}

}  // namespace

void repair_losses(Link& link, GstPad* requests, const std::vector<ReportedPacket>& packets) {
    FeedbackRepair& r = link.repair();
    const auto now = LossRepair::Clock::now();
    if (link.over_tcp()) return;  // a packet reported missing is still on its way
    // Losses behind a queue are the rate control's business: repair would deepen it.
    if (link.queueing()) return;
    std::vector<std::uint16_t> again;
    guint ssrc = 0;
    {
        // The lock covers only the lookups. The events go out after it is released, since a
        // handler that pushed a packet through the probe in this thread would lock the mutex a
        // second time.
        std::lock_guard lock(r.mutex);
        ssrc = r.video_ssrc;
        for (const ReportedPacket& p : packets)
            if (auto media = r.losses.on_report(p.seq, !p.lost, now)) again.push_back(*media);
    }
    // The requests go the way the browser's own do, through the budget.
    for (const std::uint16_t seq : again)
        gst_pad_send_event(
            requests, gst_event_new_custom(
                          GST_EVENT_CUSTOM_UPSTREAM,
                          gst_structure_new("GstRTPRetransmissionRequest", "seqnum", G_TYPE_UINT,
                                            guint(seq), "ssrc", G_TYPE_UINT, ssrc, nullptr)));
}

bool record_sent_packets(GstElement* webrtc, const std::shared_ptr<Link>& link,
                         const OfferedVideo& offered) {
    const int twcc_id = offered.twcc_id;
    // 0 means the offer has no such extension, and above 255 the id would be cut short in the
    // guint8 that holds it.
    if (twcc_id <= 0 || twcc_id > 255) return false;
    GstPad* sent = webrtcbin_parts::rtp_sent_pad(webrtc);
    if (!sent) {
        webrtcbin_parts::part_missing("RTP send pad",
                                      "losses the feedback reports are not repaired");
        return false;
    }
    // The ids are written without the lock, which works only because the probe that reads them is
    // not added yet.
    FeedbackRepair& r = link->repair();
    r.video_pt = guint(offered.video_pt);
    if (offered.fec) {
        r.red_pt = guint(offered.fec->red);
        r.ulpfec_pt = guint(offered.fec->ulpfec);
    }
    r.twcc_id = guint8(twcc_id);
    gst_pad_add_probe(sent,
                      GstPadProbeType(GST_PAD_PROBE_TYPE_BUFFER | GST_PAD_PROBE_TYPE_BUFFER_LIST),
                      on_sent, callback_data(LinkRef(link)), free_callback_data<LinkRef>);
    // Drops only this function's reference to the pad; the probe stays, with its own LinkRef.
    gst_object_unref(sent);
    r.on = true;
    return true;
}

}  // namespace kx::media
