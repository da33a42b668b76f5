/*
 * Builds one browser connection's GStreamer branch, runs it inside a view's pipeline and takes it
 * apart again. make_branch leaves a floating bin, which either start claims or drop_branch
 * discards. start sets the branch up and connects its signals before the bin joins the pipeline,
 * and links it to the view last. Channels, link feedback and the traffic probe come later and work
 * on the webrtcbin that start looked up. tear_down undoes whatever was reached, so it also serves
 * a start that failed halfway.
 */
#include "media/connection.h"

#include <algorithm>
#include <cstdio>

#include "media/connection_branch.h"
#include "media/connection_signals.h"
#include "media/ice_agent.h"
#include "media/media_server.h"
#include "media/playout_delay_ext.h"
#include "media/rtc_network.h"
#include "media/view/frame_trace.h"
#include "media/view/view_pipeline.h"
#include "media/webrtcbin_parts.h"

namespace kx::media {
namespace {

// Only FAILED and CLOSED end the connection; DISCONNECTED is left alone because ICE can recover
// from it. This runs on webrtcbin's thread, so the removal is requested for later, not done here.
void on_ice_state(GstElement* webrtc, GParamSpec*, gpointer data) {
    auto& call = from_callback<ConnectionCall>(data);
    GstWebRTCICEConnectionState state;
    g_object_get(webrtc, "ice-connection-state", &state, nullptr);
    if (state == GST_WEBRTC_ICE_CONNECTION_STATE_FAILED ||
        state == GST_WEBRTC_ICE_CONNECTION_STATE_CLOSED)
        call.server->remove_connection_soon(call.connection->id, "ICE failed");
}

}  // namespace

bool Connection::make_branch() {
    bin_ = media::make_branch(*this);
    return bin_ != nullptr;
}

// Only for a bin that is still floating: ref_sink claims that reference and unref gives it up.
// After start() the pair would cancel out and the connection's own reference would be lost.
void Connection::drop_branch() {
    if (bin_) gst_object_unref(gst_object_ref_sink(bin_));
    bin_ = nullptr;
}

bool Connection::start(ViewPipeline& view, const RtcNetwork& network, FrameTrace* trace,
                       MediaServer* server) {
    // Makes the floating reference the connection's own, so the bin outlives its removal from the
    // pipeline until tear_down releases it.
    gst_object_ref_sink(bin_);
    // Named for its role: a driver's packet threads run first (ViewPipeline::kDriverBranch).
    const std::string branch =
        (driver ? ViewPipeline::kDriverBranch : "watcher-") + std::to_string(id);
    // Has to come before gst_bin_add: GStreamer refuses to rename an object that has a parent.
    gst_object_set_name(GST_OBJECT(bin_), branch.c_str());
    if (trace) trace->watch_peer(slot, id, bin_);
    // Returns a new reference, which tear_down releases.
    webrtc_ = gst_bin_get_by_name(GST_BIN(bin_), "webrtc");
    if (GstElement* pay = webrtcbin_parts::payloader(bin_)) {
        write_playout_delay(pay, link->playout_delay());
        gst_object_unref(pay);
    }
    link->offer_repair(webrtc_, video);
    configure_ice_agent(webrtc_, network);
    // Each signal's data holds the connection while the connection holds webrtc_, a cycle that
    // lasts until tear_down lets go of the elements.
    const std::shared_ptr<Connection> self = shared_from_this();
    connect_signal(webrtc_, "on-data-channel", G_CALLBACK(on_data_channel),
                   ConnectionCall{self, server});
    connect_signal(webrtc_, "notify::ice-gathering-state", G_CALLBACK(on_gathering),
                   ConnectionCall{self, server});
    connect_signal(webrtc_, "notify::ice-connection-state", G_CALLBACK(on_ice_state),
                   ConnectionCall{self, server});
    // Running before linked: a branch still starting up would answer the tee "flushing".
    gst_bin_add(GST_BIN(view.pipeline()), bin_);
    gst_element_sync_state_with_parent(bin_);
    // On null the bin is already running in the pipeline, so the caller still has to call
    // tear_down.
    tee_pad_ = view.link_peer(bin_);
    return tee_pad_ != nullptr;
}

// Unlinks first, so the tee stops feeding the branch before it shuts down, then stops it before
// taking it out of the pipeline. Pointers are cleared as they are released, which makes a second
// call harmless.
void Connection::tear_down(ViewPipeline* view) {
    if (bin_) {
        if (tee_pad_ && view) view->unlink_peer(tee_pad_);
        tee_pad_ = nullptr;
        gst_element_set_state(bin_, GST_STATE_NULL);
        // The bin may never have been added to this pipeline, and gst_bin_remove expects a child
        // of it.
        if (view && GST_OBJECT_PARENT(bin_) == GST_OBJECT(view->pipeline()))
            gst_bin_remove(GST_BIN(view->pipeline()), bin_);
        gst_object_unref(bin_);
        bin_ = nullptr;
    }
    if (input_) g_object_unref(input_);
    if (events_) g_object_unref(events_);
    input_ = events_ = nullptr;
    if (webrtc_) gst_object_unref(webrtc_);
    webrtc_ = nullptr;
}

// Adds no reference: the caller hands over one of its own, which tear_down releases. Any name but
// "input" lands in events_, so the gate has to have checked it.
void Connection::take_channel(const std::string& name, GstWebRTCDataChannel* channel) {
    (name == "input" ? input_ : events_) = channel;  // the gate takes each once
}

// The larger of the two, not their sum: 3000 and 500 bytes give 3000.
guint64 Connection::queued_bytes() const {
    return std::max(media::queued_bytes(input_), media::queued_bytes(events_));
}

void Connection::attach_link(Link::KeyFrameRequest key_frame) {
    if (webrtc_) link->attach(bin_, webrtc_, video, std::move(key_frame));
}

// Stamps the time of every packet the browser sends on the connection's ICE transport.
bool Connection::watch_traffic() {
    // No earlier probe is remembered here, so another call after a true result would add a second
    // set.
    if (!webrtc_) return false;
    const std::vector<GstElement*> sources = webrtcbin_parts::ice_sources(webrtc_);
    for (GstElement* e : sources) {
        GstPad* pad = gst_element_get_static_pad(e, "src");
        // Buffers and buffer lists are separate probe types, and packets may arrive as either. The
        // probe owns a copy of the shared_ptr, so its stamp stays valid even if the connection
        // goes first.
        gst_pad_add_probe(
            pad, GstPadProbeType(GST_PAD_PROBE_TYPE_BUFFER | GST_PAD_PROBE_TYPE_BUFFER_LIST),
            [](GstPad*, GstPadProbeInfo*, gpointer at) {
                from_callback<std::shared_ptr<std::atomic<std::int64_t>>>(at)->store(
                    g_get_monotonic_time());
                return GST_PAD_PROBE_OK;
            },
            callback_data(heard_us), free_callback_data<decltype(heard_us)>);
        gst_object_unref(pad);
        gst_object_unref(e);
    }
    if (sources.empty())
        webrtcbin_parts::part_missing("ICE source", "a browser gone silent is not noticed");
    return !sources.empty();
}

// path_checks_ rises only for watchers. Their first 20 checks all go through; after that sweep 35
// is skipped and sweep 36 is not.
void Connection::check_path(int sweeps) {
    // Every second while the browser is still choosing, and for a driver (its round trip sets
    // how long its frames are held); then every other second for a watcher.
    if (!webrtc_ || (!driver && path_checks_++ >= 20 && sweeps % 2)) return;
    // Both callbacks carry the name as text, so they need nothing of the connection when they run.
    link->check_path(
        webrtc_,
        [who = who()](bool tcp) {
            std::fprintf(stderr, "media: %s: video over %s\n", who.c_str(), tcp ? "TCP" : "UDP");
        },
        [who = who()](Link::Repair r) {
            std::fprintf(stderr,
                         "media: %s: frames held %d ms, parity %d %% (round trip %.0f ms)\n",
                         who.c_str(), r.delay_ms, r.parity_percent, r.rtt_ms);
        });
}

void Connection::set_packet_bytes(int bytes) {
    if (bytes == packet_bytes_ || !bin_) return;
    packet_bytes_ = bytes;
    if (GstElement* pay = webrtcbin_parts::payloader(bin_)) {
        // g_object_set is variadic and converts nothing, so the value must already be a guint.
        g_object_set(pay, "mtu", guint(bytes), nullptr);
        gst_object_unref(pay);
    }
}

std::string Connection::who() const {
    return std::string(sim::slot_name(slot)) + (driver ? " driver" : " watcher");
}

}  // namespace kx::media
