#include "media/link/pacing.h"

#include "media/callback_data.h"
#include "media/link/link.h"
#include "media/webrtcbin_parts.h"

namespace kx::media {
namespace {

// Set while the probe pushes a frame's packets one by one through its own pad.
thread_local bool pushing = false;

void wait(Pacer& pacer, gsize bytes) {
    const auto delay = pacer.wait(bytes, Pacer::Clock::now());
    if (delay > Pacer::Clock::duration::zero())
        g_usleep(std::chrono::duration_cast<std::chrono::microseconds>(delay).count());
}

// Runs in the branch's streaming thread, which may sleep: the frames behind wait in the
// branch's queue, and nothing else (feedback, retransmissions, data channels) runs here.
GstPadProbeReturn on_packets(GstPad* pad, GstPadProbeInfo* info, gpointer data) {
    if (pushing) return GST_PAD_PROBE_OK;
    auto& link = *from_callback<LinkRef>(data);
    if (GstBuffer* buffer = GST_PAD_PROBE_INFO_BUFFER(info);
        buffer && (info->type & GST_PAD_PROBE_TYPE_BUFFER)) {
        link.pacer().start_frame(gst_buffer_get_size(buffer), link.pace_bps());
        wait(link.pacer(), gst_buffer_get_size(buffer));
        return GST_PAD_PROBE_OK;
    }
    GstBufferList* list = GST_PAD_PROBE_INFO_BUFFER_LIST(info);
    if (!list) return GST_PAD_PROBE_OK;
    // The payloader hands over a whole frame at once: it goes out packet by packet instead.
    const guint n = gst_buffer_list_length(list);
    gsize bytes = 0;
    for (guint i = 0; i < n; ++i) bytes += gst_buffer_get_size(gst_buffer_list_get(list, i));
    const double bps = link.pace_bps();
    if (bps <= 0) return GST_PAD_PROBE_OK;
    link.pacer().start_frame(bytes, bps);
    GstFlowReturn flow = GST_FLOW_OK;
    pushing = true;
    for (guint i = 0; i < n && flow == GST_FLOW_OK; ++i) {
        GstBuffer* packet = gst_buffer_list_get(list, i);
        wait(link.pacer(), gst_buffer_get_size(packet));
        flow = gst_pad_push(pad, gst_buffer_ref(packet));
    }
    pushing = false;
    gst_buffer_list_unref(list);
    GST_PAD_PROBE_INFO_DATA(info) = nullptr;
    GST_PAD_PROBE_INFO_FLOW_RETURN(info) = flow;
    return GST_PAD_PROBE_HANDLED;
}

}  // namespace

bool pace_video(GstElement* peer_bin, const std::shared_ptr<Link>& link) {
    GstElement* pay = webrtcbin_parts::payloader(peer_bin);
    if (!pay) return false;
    GstPad* src = gst_element_get_static_pad(pay, "src");
    gst_pad_add_probe(src,
                      GstPadProbeType(GST_PAD_PROBE_TYPE_BUFFER | GST_PAD_PROBE_TYPE_BUFFER_LIST),
                      on_packets, callback_data(LinkRef(link)), free_callback_data<LinkRef>);
    gst_object_unref(src);
    gst_object_unref(pay);
    return true;
}

}  // namespace kx::media
