#include "media/connection_branch.h"

#include <cstdio>
#include <string>
#include <tuple>

#include "media/link/link_limits.h"
#include "media/playout_delay.h"
#include "media/sdp_text.h"
#include "media/view/view_pipeline.h"

namespace kx::media {
namespace {

// Gives the branch its two inputs: a valve for each encoding, feeding the one funnel in front of
// the payloader; the main one open, the low one closed (ViewPipeline::set_encoding() moves them).
bool add_encoding_inputs(GstElement* bin) {
    GstElement* funnel = gst_bin_get_by_name(GST_BIN(bin), "inputs");
    if (!funnel) return false;
    bool ok = true;
    for (const auto& [valve_name, pad_name, open] :
         {std::tuple{ViewPipeline::kMainValve, ViewPipeline::kMainInput, true},
          std::tuple{ViewPipeline::kLowValve, ViewPipeline::kLowInput, false}}) {
        GstElement* valve = gst_element_factory_make("valve", valve_name);
        g_object_set(valve, "drop", open ? FALSE : TRUE, nullptr);
        gst_bin_add(GST_BIN(bin), valve);
        ok = ok && gst_element_link(valve, funnel);
        GstPad* target = gst_element_get_static_pad(valve, "sink");
        gst_element_add_pad(bin, gst_ghost_pad_new(pad_name, target));
        gst_object_unref(target);
    }
    gst_object_unref(funnel);
    return ok;
}

// An encoder that starts, or whose tee gains a branch, asks downstream how to allocate its
// buffers, and its tee asks every branch. A queue answers such a question only once every frame
// before it has gone on: behind a slow link's paced frames that held the encoder, and so every
// branch of the view, for seconds (3.5 s on a 0.25 Mbit/s link as the low encoding started). The
// encoder's buffers are plain memory that nothing here pools, so the branch leaves the question
// unanswered and the encoder allocates its own.
bool answer_no_allocation(GstElement* bin) {
    GstElement* queue = gst_bin_get_by_name(GST_BIN(bin), "frames");
    if (!queue) return false;
    GstPad* sink = gst_element_get_static_pad(queue, "sink");
    gst_pad_add_probe(
        sink, GST_PAD_PROBE_TYPE_QUERY_DOWNSTREAM,
        [](GstPad*, GstPadProbeInfo* info, gpointer) {
            GstQuery* query = GST_PAD_PROBE_INFO_QUERY(info);
            return query && GST_QUERY_TYPE(query) == GST_QUERY_ALLOCATION ? GST_PAD_PROBE_DROP
                                                                          : GST_PAD_PROBE_OK;
        },
        nullptr, nullptr);
    gst_object_unref(sink);
    gst_object_unref(queue);
    return true;
}

}  // namespace

GstElement* make_branch(const Connection& connection) {
    std::string extmap;
    const OfferedVideo& video = connection.video;
    if (video.twcc_id)
        extmap = ",extmap-" + std::to_string(video.twcc_id) + "=(string)\"" +
                 std::string(kTransportCcUri) + "\"";
    // The link says how long the browser may hold frames (see link/playout_policy.h): on a
    // clean or near link not at all, since the browser's own smoothing would add tens of
    // milliseconds between a driver's input and its picture.
    if (video.delay_id)
        extmap += ",extmap-" + std::to_string(video.delay_id) + "=(string)\"" +
                  std::string(kPlayoutDelayUri) + "\"";
    // The SSRC is fixed up front so that the answer names it (with its retransmission
    // SSRC) even when the branch has carried no frame yet.
    const guint ssrc = g_random_int();
    char desc[768];
    std::snprintf(desc, sizeof desc,
                  "funnel name=inputs "
                  "! queue name=frames leaky=downstream max-size-buffers=60 max-size-bytes=0 "
                  "max-size-time=0 "
                  "! rtpvp8pay name=pay pt=%d ssrc=%u picture-id-mode=15-bit mtu=%d "
                  "! application/x-rtp,media=video,encoding-name=VP8,clock-rate=90000,"
                  "payload=%d,ssrc=(uint)%u%s "
                  "! webrtcbin name=webrtc bundle-policy=max-bundle latency=0",
                  video.video_pt, ssrc, limits::kPacketBytes, video.video_pt, ssrc, extmap.c_str());
    GError* err = nullptr;
    GstElement* bin = gst_parse_bin_from_description(desc, TRUE, &err);
    g_clear_error(&err);
    if (bin && !(add_encoding_inputs(bin) && answer_no_allocation(bin))) {
        gst_object_unref(gst_object_ref_sink(bin));
        bin = nullptr;
    }
    return bin;
}

}  // namespace kx::media
