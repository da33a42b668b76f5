// A connection's life on the loop thread: its branch added to and removed from a view, the
// station's driver connection, and the sweep that ends connections that never formed or went
// silent.
#include <algorithm>
#include <chrono>
#include <cstdio>

#include "media/link/link.h"
#include "media/media_server.h"
#include "media/peer.h"
#include "media/peer_signals.h"
#include "media/playout_delay.h"
#include "media/playout_delay_ext.h"
#include "media/sdp_text.h"
#include "process/heap.h"

namespace kx::media {
namespace {

using namespace std::chrono_literals;
constexpr auto kConnectLimit = 15s;             // an answered connection whose channels never came
constexpr gint64 kSilenceLimitUs = 10'000'000;  // a browser gone without closing
constexpr gint64 kQuietStartLimitUs = 45'000'000;  // ... before it was ever heard

void on_ice_state(GstElement* webrtc, GParamSpec*, gpointer data) {
    auto* b = static_cast<Box*>(data);
    GstWebRTCICEConnectionState state;
    g_object_get(webrtc, "ice-connection-state", &state, nullptr);
    if (state == GST_WEBRTC_ICE_CONNECTION_STATE_FAILED ||
        state == GST_WEBRTC_ICE_CONNECTION_STATE_CLOSED)
        b->server->drop(b->peer->id, "ICE failed");
}

// Stamps the time of every packet the browser sends on the connection's ICE transport.
bool listen_for_traffic(Peer& p) {
    bool found = false;
    GstIterator* it = gst_bin_iterate_recurse(GST_BIN(p.webrtc));
    GValue item = G_VALUE_INIT;
    while (gst_iterator_next(it, &item) == GST_ITERATOR_OK) {
        auto* e = GST_ELEMENT(g_value_get_object(&item));
        GstElementFactory* f = gst_element_get_factory(e);
        if (f && g_str_equal(GST_OBJECT_NAME(f), "nicesrc")) {
            GstPad* pad = gst_element_get_static_pad(e, "src");
            gst_pad_add_probe(
                pad, GstPadProbeType(GST_PAD_PROBE_TYPE_BUFFER | GST_PAD_PROBE_TYPE_BUFFER_LIST),
                [](GstPad*, GstPadProbeInfo*, gpointer at) {
                    static_cast<std::shared_ptr<std::atomic<std::int64_t>>*>(at)->get()->store(
                        g_get_monotonic_time());
                    return GST_PAD_PROBE_OK;
                },
                new std::shared_ptr<std::atomic<std::int64_t>>(p.heard_us),
                [](gpointer at) {
                    delete static_cast<std::shared_ptr<std::atomic<std::int64_t>>*>(at);
                });
            gst_object_unref(pad);
            found = true;
        }
        g_value_reset(&item);
    }
    g_value_unset(&item);
    gst_iterator_free(it);
    return found;
}

}  // namespace

void MediaServer::holders_changed() {
    loop_.post([this] { drop_former_drivers(); });
}

void MediaServer::end_connections_of(const std::string& user) {
    // Waits, so that once the sign-out is answered the connections are gone and their places
    // free.
    std::promise<void> done;
    loop_.post([&] {
        std::vector<int> ids;
        for (const auto& [id, peer] : peers_)
            if (peer->user == user) ids.push_back(id);
        for (int id : ids) remove_peer(id, "signed out");
        done.set_value();
    });
    done.get_future().wait();
}

void MediaServer::drop_former_drivers() {
    const LobbySnapshot lobby = context_.lobby();
    for (sim::Slot s : sim::kSlots) {
        const int id = driver_of_[sim::index(s)];
        const auto it = peers_.find(id);
        if (it != peers_.end() && lobby[sim::index(s)].user != it->second->user)
            remove_peer(id, "no longer holds the station");
    }
}

void MediaServer::add_peer(const std::shared_ptr<Peer>& peer) {
    const int v = sim::index(peer->slot);
    peer->id = next_id_++;

    {
        std::lock_guard lock(views_mutex_);
        if (!views_[v]) {
            const sim::Slot slot = peer->slot;
            views_[v] =
                std::make_unique<ViewPipeline>(std::string(sim::slot_name(slot)), loop_.context(),
                                               [this, slot](GstMessage* m) { on_bus(slot, m); });
            if (frame_trace_ && views_[v]->ok()) frame_trace_->watch_view(slot, *views_[v]);
        }
    }
    ViewPipeline& view = *views_[v];
    peer->bin = nullptr;
    if (view.ok()) {
        std::string extmap;
        if (peer->twcc_id)
            extmap = ",extmap-" + std::to_string(peer->twcc_id) + "=(string)\"" +
                     std::string(kTransportCcUri) + "\"";
        // Frames are shown the moment they are decoded: the browser's playout smoothing would
        // add tens of milliseconds between a driver's input and its picture.
        const int delay_id = video_extension_id(peer->offer_sdp, kPlayoutDelayUri).value_or(0);
        if (delay_id)
            extmap += ",extmap-" + std::to_string(delay_id) + "=(string)\"" +
                      std::string(kPlayoutDelayUri) + "\"";
        // The SSRC is fixed up front so that the answer names it (with its retransmission
        // SSRC) even when the branch has carried no frame yet.
        const guint ssrc = g_random_int();
        char desc[768];
        std::snprintf(
            desc, sizeof desc,
            "funnel name=inputs "
            "! queue leaky=downstream max-size-buffers=60 max-size-bytes=0 max-size-time=0 "
            "! rtpvp8pay name=pay pt=%d ssrc=%u picture-id-mode=15-bit mtu=1200 "
            "! application/x-rtp,media=video,encoding-name=VP8,clock-rate=90000,"
            "payload=%d,ssrc=(uint)%u%s "
            "! webrtcbin name=webrtc bundle-policy=max-bundle latency=0",
            peer->payload_type, ssrc, peer->payload_type, ssrc, extmap.c_str());
        GError* err = nullptr;
        peer->bin = gst_parse_bin_from_description(desc, TRUE, &err);
        g_clear_error(&err);
        if (peer->bin && !add_encoding_inputs(peer->bin)) {
            gst_object_unref(gst_object_ref_sink(peer->bin));
            peer->bin = nullptr;
        }
    }
    peers_[peer->id] = peer;
    ++view_peers_[v];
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
    if (frame_trace_) frame_trace_->watch_peer(peer->slot, peer->id, peer->bin);
    peer->webrtc = gst_bin_get_by_name(GST_BIN(peer->bin), "webrtc");
    if (GstElement* pay = gst_bin_get_by_name(GST_BIN(peer->bin), "pay")) {
        write_playout_delay(pay);
        gst_object_unref(pay);
    }
    Link::offer_retransmission(peer->webrtc);
    configure_ice(peer->webrtc);
    connect(peer->webrtc, "on-data-channel", G_CALLBACK(on_data_channel), box(peer, this));
    connect(peer->webrtc, "notify::ice-gathering-state", G_CALLBACK(on_gathering), box(peer, this));
    connect(peer->webrtc, "notify::ice-connection-state", G_CALLBACK(on_ice_state),
            box(peer, this));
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

void MediaServer::configure_ice(GstElement* webrtc) const {
    GstWebRTCICE* ice = nullptr;
    g_object_get(webrtc, "ice-agent", &ice, nullptr);
    if (!ice) return;
    // Both UDP and TCP passive sockets are bound within the range.
    if (network_.ports)
        g_object_set(ice, "min-rtp-port", guint(network_.ports->min), "max-rtp-port",
                     guint(network_.ports->max), nullptr);
    // The agent would otherwise ask the network's router (UPnP) to open ports for it: a server
    // must not change its network's router, and the discovery holds up every answer on a
    // network that has a default route.
    if (g_object_class_find_property(G_OBJECT_GET_CLASS(ice), "agent")) {
        GObject* agent = nullptr;
        g_object_get(ice, "agent", &agent, nullptr);
        if (agent && g_object_class_find_property(G_OBJECT_GET_CLASS(agent), "upnp"))
            g_object_set(agent, "upnp", FALSE, nullptr);
        if (agent) g_object_unref(agent);
    }
    gst_object_unref(ice);
}

std::string MediaServer::port_range_text() const {
    if (!network_.ports) return {};
    return std::to_string(network_.ports->min) + "-" + std::to_string(network_.ports->max);
}

void MediaServer::check_path(Peer& peer) {
    // Often while the browser is still choosing, then now and then: it may move to UDP later.
    if (!peer.webrtc || (peer.path_checks++ >= 20 && sweeps_ % 5)) return;
    const std::string who =
        std::string(sim::slot_name(peer.slot)) + (peer.driver ? " driver" : " watcher");
    peer.link->check_path(peer.webrtc, [who](bool tcp) {
        std::fprintf(stderr, "media: %s: video over %s\n", who.c_str(), tcp ? "TCP" : "UDP");
    });
}

bool MediaServer::take_ports(Peer& peer) {
    peer.public_addresses = network_.public_addresses;
    // Every connection holds one UDP and one TCP port of the range on each local address (this
    // one counted already); refused at once rather than after gathering fails.
    if (!network_.ports || peers_.size() <= network_.ports->size()) return true;
    peer.settle({503,
                 {},
                 "All " + std::to_string(network_.ports->size()) + " media ports of --rtc-ports " +
                     port_range_text() +
                     " are taken by open video connections. Try again later, or ask the "
                     "server's operator to widen the range."});
    return false;
}

void MediaServer::remove_peer(int id, const char* why) {
    const auto it = peers_.find(id);
    if (it == peers_.end()) return;
    std::shared_ptr<Peer> peer = it->second;
    peers_.erase(it);
    limits_.release(peer->ticket);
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
    if (peer->up)
        std::fprintf(stderr, "media: %s %s left (%s; %llu echoed, %llu dropped)\n",
                     std::string(sim::slot_name(peer->slot)).c_str(),
                     peer->driver ? "driver" : "watcher", why,
                     static_cast<unsigned long long>(peer->echoed.load()),
                     static_cast<unsigned long long>(peer->dropped.load()));
    if (--view_peers_[v] == 0) {
        // Nobody watches this view: stop drawing and encoding it.
        std::unique_ptr<ViewPipeline> gone;
        {
            std::lock_guard lock(views_mutex_);
            gone = std::move(views_[v]);
        }
    }
    // The branch's and the view's threads have ended; what they freed goes back to the system.
    process::return_free_memory();
}

void MediaServer::drop(int peer_id, const char* why) {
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

std::vector<std::string> MediaServer::connected() const {
    std::lock_guard lock(connected_mutex_);
    std::vector<std::string> out;
    for (sim::Slot s : sim::kSlots)
        if (connected_[sim::index(s)]) out.emplace_back(sim::slot_name(s));
    return out;
}

void MediaServer::set_connected(sim::Slot s, bool on) {
    std::lock_guard lock(connected_mutex_);
    connected_[sim::index(s)] = on;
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
        if (!peer->up) {
            if (now - peer->created > kConnectLimit) stale.push_back(id);
        } else if (!peer->listening) {
            check_path(*peer);
            peer->listening_since_us = now_us;
            peer->listening = peer->webrtc && listen_for_traffic(*peer);
        } else {
            // A browser that gets video answers with RTCP many times a second; one that has
            // had no frame yet may only send SCTP heartbeats (every 30 s).
            check_path(*peer);
            const gint64 heard = peer->heard_us->load();
            if (heard ? now_us - heard > kSilenceLimitUs
                      : now_us - peer->listening_since_us > kQuietStartLimitUs)
                silent.push_back(id);
        }
    }
    for (int id : stale) remove_peer(id, "never connected");
    drop_former_drivers();  // also told at once; this catches anything missed
    for (int id : silent) remove_peer(id, "silent");
    for (int id : full) remove_peer(id, "its channels stopped taking messages");

    if (++sweeps_ % 10) return;
    std::lock_guard lock(views_mutex_);
    for (sim::Slot s : sim::kSlots) {
        auto& view = views_[sim::index(s)];
        if (!view) continue;
        const EncodeStats st = view->take_stats();
        if (st.frames == 0) continue;
        std::fprintf(stderr,
                     "media: view %s: %.1f fps, convert %.2f ms, encode %.2f ms per frame, %d "
                     "connections, %d kbit/s, %llu key frames; low-rate: %d connections, %.1f "
                     "fps\n",
                     std::string(sim::slot_name(s)).c_str(), st.frames / 10.0,
                     st.convert_ms / st.frames, st.encode_ms / st.frames,
                     view_peers_[sim::index(s)], view->bitrate() / 1000,
                     static_cast<unsigned long long>(st.key_frames), view->low_users(),
                     st.low_frames / 10.0);
    }
}

}  // namespace kx::media
