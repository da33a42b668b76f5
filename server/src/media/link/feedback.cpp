/*
 * Reads a connection's transport-wide feedback and passes it to its Link. prepare_feedback() comes
 * first: it has the sent packets recorded and stamps departures at the socket; watch_feedback()
 * then hooks the session's statistics and the events going up to the retransmission sender. A
 * report reaches on_upstream_event() before its statistics reach on_twcc_stats(), so
 * Link::on_report() can leave a queue reading for Link::on_feedback() to take up.
 */
#include "media/link/feedback.h"

#ifndef GST_USE_UNSTABLE_API
#define GST_USE_UNSTABLE_API
#endif
#include <gst/webrtc/webrtc.h>

#include <cstdio>

#include "media/callback_data.h"
#include "media/link/link.h"
#include "media/link/loss_repair.h"
#include "media/link/offered_video.h"
#include "media/link/probed_buffers.h"
#include "media/link/retransmission.h"
#include "media/webrtcbin_parts.h"

namespace kx::media {
namespace {

void on_twcc_stats(GObject* session, GParamSpec*, gpointer data) {
    GstStructure* st = nullptr;
    g_object_get(session, "twcc-stats", &st, nullptr);
    if (!st) return;
    guint sent = 0, received = 0, sent_bps = 0, received_bps = 0;
    gint64 dod_ns = 0;
    gst_structure_get_uint(st, "packets-sent", &sent);
    gst_structure_get_uint(st, "packets-recv", &received);
    gst_structure_get_uint(st, "bitrate-sent", &sent_bps);
    gst_structure_get_uint(st, "bitrate-recv", &received_bps);
    gst_structure_get_int64(st, "avg-delta-of-delta", &dod_ns);
    gst_structure_free(st);
    // A window without a usable gradient reads G_MININT64.
    const bool gradient = dod_ns > -10'000'000'000LL && dod_ns < 10'000'000'000LL;
    // Nanoseconds become milliseconds: 2,500,000 gives 2.5. An unusable gradient goes in as 0;
    // Link::on_feedback() replaces the value when it holds a reading made from stamped departures.
    FeedbackWindow w{sent, received, double(sent_bps), double(received_bps),
                     gradient ? dod_ns / 1e6 : 0.0};
    from_callback<LinkRef>(data)->on_feedback(w);
}

// The feedback reports pass here, on their way up to the retransmission sender: each is read
// once, for the queue it shows and for the losses to repair. So do the requests to send a
// packet again, the browser's and the repair's.
GstPadProbeReturn on_upstream_event(GstPad* pad, GstPadProbeInfo* info, gpointer data) {
    GstEvent* event = GST_PAD_PROBE_INFO_EVENT(info);
    auto& link = *from_callback<LinkRef>(data);
    // An empty report is still a report: the optional then holds an empty vector and the event
    // passes on, so only other events are judged as retransmission requests.
    if (const auto packets = reported_packets(event)) {
        link.on_report(*packets);
        if (link.repair().on) repair_losses(link, pad, *packets);
        return GST_PAD_PROBE_OK;
    }
    return pass_retransmission_request(link, pad, event);
}

}  // namespace

std::optional<std::vector<ReportedPacket>> reported_packets(GstEvent* event) {
    if (!event || GST_EVENT_TYPE(event) != GST_EVENT_CUSTOM_UPSTREAM ||
        !gst_event_has_name(event, "RTPTWCCPackets"))
        return std::nullopt;
    std::vector<ReportedPacket> out;
    const GValue* packets = gst_structure_get_value(gst_event_get_structure(event), "packets");
    // The session hands the packets over as a GValueArray, deprecated but still its format.
    G_GNUC_BEGIN_IGNORE_DEPRECATIONS
    if (!packets || G_VALUE_TYPE(packets) != g_value_array_get_type()) return out;
    auto* array = static_cast<GValueArray*>(g_value_get_boxed(packets));
    for (guint i = 0; array && i < array->n_values; ++i) {
        const GValue* v = g_value_array_get_nth(array, i);
        if (!GST_VALUE_HOLDS_STRUCTURE(v)) continue;
        const GstStructure* p = gst_value_get_structure(v);
        guint seq = 0;
        gboolean lost = FALSE;
        guint64 sent = 0, arrived = 0;
        if (!gst_structure_get_uint(p, "seqnum", &seq) ||
            !gst_structure_get_boolean(p, "lost", &lost) ||
            !gst_structure_get_uint64(p, "local-ts", &sent))
            continue;
        // A lost packet needs no arrival time and keeps `arrived` at 0. One that arrived needs
        // both times valid, because GST_CLOCK_TIME_NONE would turn into -1 in the signed cast
        // below and be read as a time.
        if (!lost && (!gst_structure_get_uint64(p, "remote-ts", &arrived) ||
                      !GST_CLOCK_TIME_IS_VALID(arrived) || !GST_CLOCK_TIME_IS_VALID(sent)))
            continue;
        out.push_back({std::uint16_t(seq), bool(lost), std::int64_t(sent), std::int64_t(arrived)});
    }
    G_GNUC_END_IGNORE_DEPRECATIONS
    return out;
}

namespace {

// A packet that carries the transport-wide number is stamped; anything else, such as RTCP or data
// channel packets, adds its size to the side traffic, whose rate Link::on_feedback() hands to the
// estimator.
GstPadProbeReturn on_departure(GstPad*, GstPadProbeInfo* info, gpointer data) {
    const auto& [link, twcc_id] = from_callback<std::pair<LinkRef, int>>(data);
    // Microseconds turned into nanoseconds, on the same monotonic clock from which
    // Link::on_report() subtracts these times. One reading serves a whole buffer list.
    const std::int64_t now = g_get_monotonic_time() * 1000;
    const auto stamp = [&](GstBuffer* b) {
        GstMapInfo map;
        if (!gst_buffer_map(b, &map, GST_MAP_READ)) return;
        if (const auto seq = transport_seq_of({map.data, map.size}, twcc_id))
            link->on_packet_left(*seq, now);
        else
            link->on_side_packet_left(map.size);
        gst_buffer_unmap(b, &map);
    };
    for_each_probed_buffer(info, stamp);
    return GST_PAD_PROBE_OK;
}

// Every packet is stamped as it goes to `webrtc`'s socket, by its transport-wide number in
// extension `twcc_id`; those without one are counted as the link's side traffic. False when
// there is no socket element to watch.
bool stamp_departures(GstElement* webrtc, const std::shared_ptr<Link>& link, int twcc_id) {
    if (twcc_id < 1 || twcc_id > 14) return false;
    GstElement* sink = webrtcbin_parts::ice_sink(webrtc);
    if (!sink) return false;
    GstPad* pad = gst_element_get_static_pad(sink, "sink");
    gst_pad_add_probe(pad,
                      GstPadProbeType(GST_PAD_PROBE_TYPE_BUFFER | GST_PAD_PROBE_TYPE_BUFFER_LIST),
                      on_departure, callback_data(std::pair<LinkRef, int>(link, twcc_id)),
                      free_callback_data<std::pair<LinkRef, int>>);
    gst_object_unref(pad);
    gst_object_unref(sink);
    // Set only once the probe is in place: from here on Link::on_report() leaves out packets
    // without a stamp, so with the flag set and no probe its readings would stay empty.
    link->mark_departures_stamped();
    return true;
}

}  // namespace

FeedbackReady prepare_feedback(GstElement* webrtc, const std::shared_ptr<Link>& link,
                               const OfferedVideo& offered) {
    record_sent_packets(webrtc, link, offered);
    // With id 0 there is no number to stamp by, so false is expected and stays quiet.
    if (!stamp_departures(webrtc, link, offered.twcc_id) && offered.twcc_id)
        std::fprintf(stderr, "media: no socket element in webrtcbin; its own send times count\n");
    return {};
}

bool watch_feedback(GstElement* webrtc, const std::shared_ptr<Link>& link, FeedbackReady) {
    GObject* session = webrtcbin_parts::rtp_session(webrtc);
    if (!session) {
        webrtcbin_parts::part_missing("RTP session", "the rate follows no feedback");
        return false;
    }
    connect_signal(session, "notify::twcc-stats", G_CALLBACK(on_twcc_stats), LinkRef(link));
    g_object_unref(session);

    if (GstElement* rtx = webrtcbin_parts::rtx_sender(webrtc)) {
        GstPad* src = gst_element_get_static_pad(rtx, "src");
        // On the source pad an upstream event meets the probe before the element does, so the
        // probe's answer decides whether a request goes on. Without a retransmission sender the
        // statistics still reach the Link, but this probe reads no reports and repairs no losses.
        gst_pad_add_probe(src, GST_PAD_PROBE_TYPE_EVENT_UPSTREAM, on_upstream_event,
                          callback_data(LinkRef(link)), free_callback_data<LinkRef>);
        gst_object_unref(src);
        gst_object_unref(rtx);
    }
    return true;
}

}  // namespace kx::media
