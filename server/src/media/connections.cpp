// A connection's life on the loop thread: its branch added to and removed from its view, and
// the sweep that ends connections that never formed or went silent.
#include <algorithm>
#include <chrono>
#include <cstdio>

#include "media/callback_data.h"
#include "media/ice_agent.h"
#include "media/link/link.h"
#include "media/media_server.h"
#include "media/peer.h"
#include "media/peer_branch.h"
#include "media/peer_signals.h"
#include "media/playout_delay_ext.h"
#include "media/webrtcbin_parts.h"
#include "process/heap.h"

namespace kx::media {
namespace {

using namespace std::chrono_literals;
constexpr auto kConnectLimit = 15s;             // an answered connection whose channels never came
constexpr gint64 kSilenceLimitUs = 10'000'000;  // a browser gone without closing
constexpr gint64 kQuietStartLimitUs = 45'000'000;  // ... before it was ever heard

void on_ice_state(GstElement* webrtc, GParamSpec*, gpointer data) {
    auto* b = &from_callback<PeerCall>(data);
    GstWebRTCICEConnectionState state;
    g_object_get(webrtc, "ice-connection-state", &state, nullptr);
    if (state == GST_WEBRTC_ICE_CONNECTION_STATE_FAILED ||
        state == GST_WEBRTC_ICE_CONNECTION_STATE_CLOSED)
        b->server->remove_peer_soon(b->peer->id, "ICE failed");
}

// Stamps the time of every packet the browser sends on the connection's ICE transport.
bool listen_for_traffic(Peer& p) {
    const std::vector<GstElement*> sources = webrtcbin_parts::ice_sources(p.webrtc);
    for (GstElement* e : sources) {
        GstPad* pad = gst_element_get_static_pad(e, "src");
        gst_pad_add_probe(
            pad, GstPadProbeType(GST_PAD_PROBE_TYPE_BUFFER | GST_PAD_PROBE_TYPE_BUFFER_LIST),
            [](GstPad*, GstPadProbeInfo*, gpointer at) {
                from_callback<std::shared_ptr<std::atomic<std::int64_t>>>(at)->store(
                    g_get_monotonic_time());
                return GST_PAD_PROBE_OK;
            },
            callback_data(p.heard_us), free_callback_data<decltype(p.heard_us)>);
        gst_object_unref(pad);
        gst_object_unref(e);
    }
    if (sources.empty())
        webrtcbin_parts::part_missing("ICE source", "a browser gone silent is not noticed");
    return !sources.empty();
}

}  // namespace

void MediaServer::add_peer(const std::shared_ptr<Peer>& peer) {
    peer->id = next_id_++;
    ViewPipeline& view = view_for(peer->slot);
    peer->bin = view.ok() ? make_branch(*peer) : nullptr;
    peers_[peer->id] = peer;
    if (peer->bin && !take_ports(*peer)) {
        gst_object_unref(gst_object_ref_sink(peer->bin));
        peer->bin = nullptr;
        return;
    }
    if (!peer->bin) {
        peer->settle({503, {}, "The server cannot send video right now."});
        return;
    }
    gst_object_ref_sink(peer->bin);
    // Named for its role: a driver's packet threads run first (ViewPipeline::kDriverBranch).
    const std::string branch =
        (peer->driver ? ViewPipeline::kDriverBranch : "watcher-") + std::to_string(peer->id);
    gst_object_set_name(GST_OBJECT(peer->bin), branch.c_str());
    if (frame_trace_) frame_trace_->watch_peer(peer->slot, peer->id, peer->bin);
    peer->webrtc = gst_bin_get_by_name(GST_BIN(peer->bin), "webrtc");
    if (GstElement* pay = webrtcbin_parts::payloader(peer->bin)) {
        write_playout_delay(pay, peer->link->playout_delay);
        gst_object_unref(pay);
    }
    peer->link->offer_repair(peer->webrtc, peer->video);
    configure_ice_agent(peer->webrtc, network_);
    connect_signal(peer->webrtc, "on-data-channel", G_CALLBACK(on_data_channel),
                   PeerCall{peer, this});
    connect_signal(peer->webrtc, "notify::ice-gathering-state", G_CALLBACK(on_gathering),
                   PeerCall{peer, this});
    connect_signal(peer->webrtc, "notify::ice-connection-state", G_CALLBACK(on_ice_state),
                   PeerCall{peer, this});
    // Running before linked: a branch still starting up would answer the tee "flushing".
    gst_bin_add(GST_BIN(view.pipeline()), peer->bin);
    gst_element_sync_state_with_parent(peer->bin);
    peer->tee_pad = view.link_peer(peer->bin);
    if (!peer->tee_pad) {
        peer->settle({503, {}, "The server cannot send video right now."});
        return;
    }
    negotiate(peer);
}

void MediaServer::check_path(Peer& peer) {
    // Every second while the browser is still choosing, and for a driver (its round trip sets
    // how long its frames are held); then every other second for a watcher.
    if (!peer.webrtc || (!peer.driver && peer.path_checks++ >= 20 && sweeps_ % 2)) return;
    const std::string who =
        std::string(sim::slot_name(peer.slot)) + (peer.driver ? " driver" : " watcher");
    peer.link->check_path(
        peer.webrtc,
        [who](bool tcp) {
            std::fprintf(stderr, "media: %s: video over %s\n", who.c_str(), tcp ? "TCP" : "UDP");
        },
        [who](Link::Repair r, double rtt_ms) {
            std::fprintf(stderr,
                         "media: %s: frames held %d ms, parity %d %% (round trip %.0f ms)\n",
                         who.c_str(), r.delay_ms, r.parity_percent, rtt_ms);
        });
}

void MediaServer::size_packets(Peer& peer, std::chrono::steady_clock::time_point now) {
    const Link::Reading link = peer.link->read(now);
    const int bytes = link.heard && link.estimate_bps < limits::kSlowLinkBps
                          ? limits::kSlowPacketBytes
                          : limits::kPacketBytes;
    if (bytes == peer.packet_bytes || !peer.bin) return;
    peer.packet_bytes = bytes;
    if (GstElement* pay = webrtcbin_parts::payloader(peer.bin)) {
        g_object_set(pay, "mtu", guint(bytes), nullptr);
        gst_object_unref(pay);
    }
}

void MediaServer::remove_peer(int id, const char* why) {
    const auto it = peers_.find(id);
    if (it == peers_.end()) return;
    std::shared_ptr<Peer> peer = it->second;
    peers_.erase(it);
    limits_.release(peer->admission_id);
    if (!peer->driver) watcher_gone(peer->admission_id);
    peer->removed = true;
    peer->settle({503, {}, "The connection was closed before it was answered."});
    const int v = sim::index(peer->slot);
    if (driver_of_[v] == id) {
        driver_of_[v] = 0;
        game_.clear_input(peer->slot);  // a lost driver means a stopped robot
        set_connected(peer->slot, false);
    }
    ViewPipeline* view = views_[v].get();
    if (peer->bin) {
        if (peer->tee_pad && view) view->unlink_peer(peer->tee_pad);
        peer->tee_pad = nullptr;
        gst_element_set_state(peer->bin, GST_STATE_NULL);
        if (view && GST_OBJECT_PARENT(peer->bin) == GST_OBJECT(view->pipeline()))
            gst_bin_remove(GST_BIN(view->pipeline()), peer->bin);
        gst_object_unref(peer->bin);
        peer->bin = nullptr;
    }
    if (peer->input) g_object_unref(peer->input);
    if (peer->events) g_object_unref(peer->events);
    peer->input = peer->events = nullptr;
    if (peer->webrtc) gst_object_unref(peer->webrtc);
    peer->webrtc = nullptr;
    if (peer->formed)
        std::fprintf(stderr, "media: %s %s left (%s; %llu echoed, %llu dropped)\n",
                     std::string(sim::slot_name(peer->slot)).c_str(),
                     peer->driver ? "driver" : "watcher", why,
                     static_cast<unsigned long long>(peer->echoed.load()),
                     static_cast<unsigned long long>(peer->dropped.load()));
    view_left(peer->slot);
    // The branch's and the view's threads have ended; what they freed goes back to the system.
    process::return_free_memory();
}

void MediaServer::remove_peer_soon(int peer_id, const char* why) {
    loop_.post([this, peer_id, why] { remove_peer(peer_id, why); });
}

void MediaServer::on_bus(sim::Slot, GstMessage* msg) {
    if (GST_MESSAGE_TYPE(msg) != GST_MESSAGE_ERROR) return;
    // A browser that leaves shows up as an error of its connection's SCTP element; the view
    // and the other connections carry on.
    for (const auto& [id, peer] : peers_) {
        if (peer->bin && gst_object_has_as_ancestor(GST_MESSAGE_SRC(msg), GST_OBJECT(peer->bin))) {
            remove_peer(id, "connection error");
            return;
        }
    }
    GError* err = nullptr;
    gst_message_parse_error(msg, &err, nullptr);
    std::fprintf(stderr, "media: %s: %s\n", GST_OBJECT_NAME(GST_MESSAGE_SRC(msg)),
                 err ? err->message : "error");
    g_clear_error(&err);
}

void MediaServer::sweep() {
    const auto now = std::chrono::steady_clock::now();
    std::vector<int> stale;
    std::vector<int> silent;
    std::vector<int> full;
    const gint64 now_us = g_get_monotonic_time();
    for (const auto& [id, peer] : peers_) {
        if (peer->backlog.stuck(std::max(queued_bytes(peer->input), queued_bytes(peer->events))))
            full.push_back(id);
        if (!peer->formed) {
            if (now - peer->created > kConnectLimit) stale.push_back(id);
        } else if (!peer->traffic_watched) {
            check_path(*peer);
            peer->watched_since_us = now_us;
            peer->traffic_watched = peer->webrtc && listen_for_traffic(*peer);
        } else {
            // A browser that gets video answers with RTCP many times a second; one that has
            // had no frame yet may only send SCTP heartbeats (every 30 s).
            check_path(*peer);
            size_packets(*peer, now);
            const gint64 heard = peer->heard_us->load();
            if (heard ? now_us - heard > kSilenceLimitUs
                      : now_us - peer->watched_since_us > kQuietStartLimitUs)
                silent.push_back(id);
        }
    }
    for (int id : stale) remove_peer(id, "never connected");
    drop_former_drivers();  // also told at once; this catches anything missed
    for (int id : silent) remove_peer(id, "silent");
    for (int id : full) remove_peer(id, "its channels stopped taking messages");

    if (++sweeps_ % 10 == 0) report_views();
}

}  // namespace kx::media
