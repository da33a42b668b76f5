#include "media_server.h"

#include <gst/sdp/sdp.h>
#include <pthread.h>

#include <cctype>
#include <cstdio>

#include "event_messages.h"
#include "input_packet.h"
#include "link_feedback.h"
#include "peer.h"
#include "sdp_text.h"
#include "station_view.h"

namespace kx::media {
namespace {

using namespace std::chrono_literals;
constexpr auto kGatherLimit = 4s;               // ICE gathering must finish within this
constexpr auto kAnswerLimit = 6s;               // the HTTP request never waits longer than this
constexpr auto kConnectLimit = 15s;             // an answered connection whose channels never came
constexpr gint64 kSilenceLimitUs = 10'000'000;  // a browser gone without closing
constexpr gint64 kQuietStartLimitUs = 45'000'000;  // ... before it was ever heard

// Signal and promise user data: the connection, kept alive while GStreamer may still call.
struct Box {
    std::shared_ptr<Peer> peer;
    MediaServer* server;
};
Box* box(const std::shared_ptr<Peer>& p, MediaServer* s) { return new Box{p, s}; }
void free_box(gpointer data) { delete static_cast<Box*>(data); }
void free_box_closure(gpointer data, GClosure*) { free_box(data); }

void connect(gpointer instance, const char* signal, GCallback cb, Box* b) {
    g_signal_connect_data(instance, signal, cb, b, free_box_closure, GConnectFlags(0));
}

std::string promise_error(GstPromise* promise) {
    if (gst_promise_wait(promise) != GST_PROMISE_RESULT_REPLIED) return "no reply";
    const GstStructure* reply = gst_promise_get_reply(promise);
    if (reply && gst_structure_has_field(reply, "error")) {
        GError* err = nullptr;
        gst_structure_get(reply, "error", G_TYPE_ERROR, &err, nullptr);
        std::string msg = err ? err->message : "error";
        g_clear_error(&err);
        return msg;
    }
    return {};
}

void finish_if_gathered(Peer& p) {
    if (!p.local_set || p.settled || p.removed) return;
    GstWebRTCICEGatheringState state;
    g_object_get(p.webrtc, "ice-gathering-state", &state, nullptr);
    if (state != GST_WEBRTC_ICE_GATHERING_STATE_COMPLETE) return;
    GstWebRTCSessionDescription* local = nullptr;
    g_object_get(p.webrtc, "local-description", &local, nullptr);
    if (!local) {
        p.settle({500, {}, "The server could not build its answer."});
        return;
    }
    gchar* text = gst_sdp_message_as_text(local->sdp);
    p.settle({200, keep_udp_candidates(text), {}});
    g_free(text);
    gst_webrtc_session_description_free(local);
}

void on_local_set(GstPromise* promise, gpointer data) {
    auto& p = *static_cast<Box*>(data)->peer;
    const std::string err = promise_error(promise);
    gst_promise_unref(promise);
    if (!err.empty()) {
        p.settle({500, {}, "The server could not set its answer: " + err});
        return;
    }
    p.local_set = true;
    finish_if_gathered(p);
}

void on_answer_created(GstPromise* promise, gpointer data) {
    auto* b = static_cast<Box*>(data);
    auto& p = *b->peer;
    GstWebRTCSessionDescription* answer = nullptr;
    std::string err = promise_error(promise);
    if (err.empty()) {
        const GstStructure* reply = gst_promise_get_reply(promise);
        if (reply)
            gst_structure_get(reply, "answer", GST_TYPE_WEBRTC_SESSION_DESCRIPTION, &answer,
                              nullptr);
    }
    gst_promise_unref(promise);
    if (!answer) {
        p.settle({400, {}, "The offer could not be answered" + (err.empty() ? "" : ": " + err)});
        return;
    }
    GstPromise* next =
        gst_promise_new_with_change_func(on_local_set, box(b->peer, b->server), free_box);
    g_signal_emit_by_name(p.webrtc, "set-local-description", answer, next);
    gst_webrtc_session_description_free(answer);
}

void on_remote_set(GstPromise* promise, gpointer data) {
    auto* b = static_cast<Box*>(data);
    auto& p = *b->peer;
    const std::string err = promise_error(promise);
    gst_promise_unref(promise);
    if (!err.empty()) {
        p.settle({400, {}, "The offer was refused: " + err});
        return;
    }
    GstPromise* next =
        gst_promise_new_with_change_func(on_answer_created, box(b->peer, b->server), free_box);
    g_signal_emit_by_name(p.webrtc, "create-answer", nullptr, next);
}

void on_gathering(GstElement*, GParamSpec*, gpointer data) {
    finish_if_gathered(*static_cast<Box*>(data)->peer);
}

void on_ice_state(GstElement* webrtc, GParamSpec*, gpointer data) {
    auto* b = static_cast<Box*>(data);
    GstWebRTCICEConnectionState state;
    g_object_get(webrtc, "ice-connection-state", &state, nullptr);
    if (state == GST_WEBRTC_ICE_CONNECTION_STATE_FAILED ||
        state == GST_WEBRTC_ICE_CONNECTION_STATE_CLOSED)
        b->server->drop(b->peer->id, "ICE failed");
}

void on_message_data(GstWebRTCDataChannel* channel, GBytes* bytes, gpointer data) {
    auto* b = static_cast<Box*>(data);
    b->server->on_input(*b->peer, channel, bytes);
}

void on_message_string(GstWebRTCDataChannel* channel, gchar* text, gpointer data) {
    auto* b = static_cast<Box*>(data);
    b->server->on_events_text(*b->peer, channel, text);
}

void on_channel_close(GstWebRTCDataChannel*, gpointer data) {
    auto* b = static_cast<Box*>(data);
    b->server->drop(b->peer->id, "channel closed");
}

void on_data_channel(GstElement*, GstWebRTCDataChannel* channel, gpointer data) {
    auto* b = static_cast<Box*>(data);
    b->server->on_channel(b->peer, channel);
}

void send_text(GstWebRTCDataChannel* channel, const std::string& text) {
    if (channel) gst_webrtc_data_channel_send_string_full(channel, text.c_str(), nullptr);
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

std::string upper(std::string_view s) {
    std::string out(s);
    for (char& c : out) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return out;
}

}  // namespace

MediaServer::MediaServer(GameLoop& game, GameContext& context, ConnectionCaps caps)
    : game_(game), context_(context), limits_(caps) {
    gst_init(nullptr, nullptr);
    for (const char* f : {"webrtcbin", "vp8enc", "rtpvp8pay", "appsrc", "videoconvert", "tee"}) {
        if (GstElementFactory* factory = gst_element_factory_find(f)) {
            gst_object_unref(factory);
        } else {
            std::fprintf(stderr, "media: GStreamer element %s is missing; video is off\n", f);
            return;
        }
    }
    webrtc_available_ = true;
    loop_.every(1000, [this] {
        sweep();
        return true;
    });
    loop_.every(kRateUpdateMs, [this] {
        update_rates();
        return true;
    });
    frames_ = std::thread([this] {
        pthread_setname_np(pthread_self(), "kx-frames");
        frame_thread();
    });
}

MediaServer::~MediaServer() {
    stop_ = true;
    if (frames_.joinable()) frames_.join();
    std::promise<void> done;
    loop_.post([&] {
        while (!peers_.empty()) remove_peer(peers_.begin()->first, "server stopping");
        done.set_value();
    });
    done.get_future().wait();
}

OfferResult MediaServer::offer(const OfferRequest& request) {
    if (!webrtc_available_) return {503, {}, "Video is not available on this server."};
    const auto slot = sim::slot_from_name(request.slot);
    if (!slot) return {400, {}, "Unknown station \"" + request.slot + "\"."};
    const auto pt = vp8_payload_type(request.sdp);
    if (!pt) {
        return {400, {}, "The offer is not a session description with a VP8 video section."};
    }
    if (!has_ice_and_dtls(request.sdp)) {
        return {400, {}, "The offer has no ICE credentials or no DTLS fingerprint."};
    }
    GstSDPMessage* parsed = nullptr;
    if (gst_sdp_message_new_from_text(request.sdp.c_str(), &parsed) != GST_SDP_OK) {
        return {400, {}, "The offer is not a valid session description."};
    }
    gst_sdp_message_free(parsed);
    const Admission admission = limits_.admit(request.user, request.spectate);
    if (!admission.ok()) return admission.refusal;

    auto peer = std::make_shared<Peer>();
    peer->ticket = admission.ticket;
    peer->slot = *slot;
    peer->driver = !request.spectate;
    peer->user = request.user;
    peer->offer_sdp = request.sdp;
    peer->payload_type = *pt;
    peer->twcc_id = video_extension_id(request.sdp, kTransportCcUri).value_or(0);
    auto answer = peer->answer.get_future();
    loop_.post([this, peer] { add_peer(peer); });
    if (answer.wait_for(kAnswerLimit) != std::future_status::ready) {
        peer->settle({503, {}, "The connection could not be prepared in time. Try again."});
    }
    OfferResult result = answer.get();
    limits_.answered(peer->ticket);
    if (result.status != 200) {
        loop_.post([this, peer] {
            if (peer->id) remove_peer(peer->id, "offer failed");
        });
        return result;
    }
    std::promise<OfferResult> confirmed;
    loop_.post([&] { confirmed.set_value(confirm(peer)); });
    const OfferResult check = confirmed.get_future().get();
    return check.status == 200 ? result : check;
}

OfferResult MediaServer::confirm(const std::shared_ptr<Peer>& peer) {
    // The answer took a while: its user may have signed out or, for a driver, left the station
    // meanwhile. Such a connection must not start, let alone take the station from its holder.
    if (!context_.signed_in(peer->user)) {
        remove_peer(peer->id, "signed out");
        return {401, {}, "Your sign-in is no longer valid. Sign in again."};
    }
    if (peer->removed) return {503, {}, "The connection was closed before it was answered."};
    if (!peer->driver) return {};
    const int v = sim::index(peer->slot);
    if (context_.lobby()[v].user != peer->user) {
        remove_peer(peer->id, "no longer holds the station");
        return {409,
                {},
                "You no longer hold " + std::string(sim::slot_name(peer->slot)) +
                    ". Take a station to drive."};
    }
    // Only an answered connection takes the station over: a failed offer leaves the driver's
    // current connection alone.
    if (driver_of_[v] && driver_of_[v] != peer->id)
        remove_peer(driver_of_[v], "replaced by a new connection");
    driver_of_[v] = peer->id;
    peer->driving = true;
    if (peer->up) set_connected(peer->slot, true);
    return {};
}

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
        }
    }
    ViewPipeline& view = *views_[v];
    peer->bin = nullptr;
    if (view.ok()) {
        std::string extmap;
        if (peer->twcc_id)
            extmap = ",extmap-" + std::to_string(peer->twcc_id) + "=(string)\"" +
                     std::string(kTransportCcUri) + "\"";
        // The SSRC is fixed up front so that the answer names it (with its retransmission
        // SSRC) even when the branch has carried no frame yet.
        const guint ssrc = g_random_int();
        char desc[768];
        std::snprintf(
            desc, sizeof desc,
            "funnel name=inputs "
            "! queue leaky=downstream max-size-buffers=60 max-size-bytes=0 max-size-time=0 "
            "! rtpvp8pay pt=%d ssrc=%u picture-id-mode=15-bit mtu=1200 "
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
    if (!peer->bin) {
        peer->settle({503, {}, "The server cannot send video right now."});
        return;
    }
    gst_object_ref_sink(peer->bin);
    peer->webrtc = gst_bin_get_by_name(GST_BIN(peer->bin), "webrtc");
    enable_retransmission(peer->webrtc);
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

    GstSDPMessage* sdp = nullptr;
    gst_sdp_message_new_from_text(peer->offer_sdp.c_str(), &sdp);
    GstWebRTCSessionDescription* offer =
        gst_webrtc_session_description_new(GST_WEBRTC_SDP_TYPE_OFFER, sdp);
    GstPromise* promise =
        gst_promise_new_with_change_func(on_remote_set, box(peer, this), free_box);
    g_signal_emit_by_name(peer->webrtc, "set-remote-description", offer, promise);
    gst_webrtc_session_description_free(offer);

    // Gathering that never completes must not hold the request, nor leave the branch behind.
    const int id = peer->id;
    loop_.every(std::chrono::duration_cast<std::chrono::milliseconds>(kGatherLimit).count(),
                [this, id, peer] {
                    if (!peer->settled)
                        peer->settle({503, {}, "ICE gathering did not complete in time."});
                    return false;
                });
    (void)id;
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

void MediaServer::on_channel(const std::shared_ptr<Peer>& peer, GstWebRTCDataChannel* channel) {
    gchar* label = nullptr;
    g_object_get(channel, "label", &label, nullptr);
    const std::string name = label ? label : "";
    g_free(label);
    if (name == "input") {
        connect(channel, "on-message-data", G_CALLBACK(on_message_data), box(peer, this));
    } else if (name == "events") {
        connect(channel, "on-message-string", G_CALLBACK(on_message_string), box(peer, this));
    } else {
        return;  // channels other than the two known ones are not used
    }
    connect(channel, "on-close", G_CALLBACK(on_channel_close), box(peer, this));
    g_object_ref(channel);
    loop_.post([this, peer, channel, name] {
        if (peer->removed) {
            g_object_unref(channel);
            return;
        }
        GstWebRTCDataChannel*& slot = name == "input" ? peer->input : peer->events;
        if (slot) g_object_unref(slot);
        slot = channel;
        if (!peer->up) {
            peer->up = true;
            std::fprintf(stderr, "media: %s %s connected\n",
                         std::string(sim::slot_name(peer->slot)).c_str(),
                         peer->driver ? "driver" : "watcher");
            if (peer->driver && driver_of_[sim::index(peer->slot)] == peer->id)
                set_connected(peer->slot, true);
            if (peer->webrtc) {
                const int id = peer->id;
                peer->link->on_resume = [this, id] { loop_.post([this, id] { resume(id); }); };
                watch_link(peer->webrtc, peer->link);
            }
            std::lock_guard lock(views_mutex_);
            if (auto& view = views_[sim::index(peer->slot)]) view->request_key_frame();
        }
        if (name == "events") {
            const sim::Alliance a = sim::alliance_of(peer->slot);
            send_text(channel, state_message(game_.daziza(a), game_.status_notice(a)));
        }
    });
}

void MediaServer::on_input(Peer& peer, GstWebRTCDataChannel* channel, GBytes* bytes) {
    gsize size = 0;
    const auto* data = static_cast<const std::uint8_t*>(g_bytes_get_data(bytes, &size));
    const auto packet = sim::parse_input_packet({data, size});
    if (!packet) {
        ++peer.dropped;
        ++dropped_packets_;
        return;
    }
    if (trace_) trace_->record({data, size});
    // Echo first: the station measures its round trip from it.
    gst_webrtc_data_channel_send_data_full(channel, bytes, nullptr);
    ++peer.echoed;
    if (peer.driver && peer.driving && !peer.removed) game_.take_input(peer.slot, *packet);
}

void MediaServer::on_events_text(Peer& peer, GstWebRTCDataChannel* channel, const char* text) {
    if (parse_station_message(text ? text : "") != StationRequest::EnterDaziza || !peer.driving ||
        peer.removed) {
        ++ignored_messages_;
        return;
    }
    const std::string refused = game_.enter_daziza(peer.slot);
    if (!refused.empty()) send_text(channel, notice_message(refused));
}

void MediaServer::send_to_all(const std::string& text) {
    loop_.post([this, text] {
        for (const auto& [id, peer] : peers_) send_text(peer->events, text);
    });
}

void MediaServer::send_to_alliance(sim::Alliance a, const std::string& text) {
    loop_.post([this, a, text] {
        for (const auto& [id, peer] : peers_)
            if (sim::alliance_of(peer->slot) == a) send_text(peer->events, text);
    });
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
    const gint64 now_us = g_get_monotonic_time();
    for (const auto& [id, peer] : peers_) {
        if (!peer->up) {
            if (now - peer->created > kConnectLimit) stale.push_back(id);
        } else if (!peer->listening) {
            peer->listening_since_us = now_us;
            peer->listening = peer->webrtc && listen_for_traffic(*peer);
        } else {
            // A browser that gets video answers with RTCP many times a second; one that has
            // had no frame yet may only send SCTP heartbeats (every 30 s).
            const gint64 heard = peer->heard_us->load();
            if (heard ? now_us - heard > kSilenceLimitUs
                      : now_us - peer->listening_since_us > kQuietStartLimitUs)
                silent.push_back(id);
        }
    }
    for (int id : stale) remove_peer(id, "never connected");
    drop_former_drivers();  // also told at once; this catches anything missed
    for (int id : silent) remove_peer(id, "silent");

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

void MediaServer::frame_thread() {
    using clock = std::chrono::steady_clock;
    const auto period = std::chrono::duration_cast<clock::duration>(
        std::chrono::duration<double>(1.0 / ViewPipeline::kFps));
    std::array<std::unique_ptr<render::StationView>, 4> renderers;
    auto next = clock::now();
    while (!stop_) {
        next += period;
        if (clock::now() - next > std::chrono::milliseconds(200)) next = clock::now();
        std::this_thread::sleep_until(next);

        std::unique_lock lock(views_mutex_);
        bool any = false;
        for (const auto& v : views_) any = any || (v && v->ok());
        if (!any) continue;
        const sim::World world = game_.snapshot();
        const MatchStatus status = context_.match();
        render::Overlay overlay;
        overlay.phase = upper(phase_name(status.phase));
        overlay.time_left_ms = static_cast<long>(status.time_left);
        overlay.clock = status.phase == Phase::Countdown || status.phase == Phase::Auto ||
                        status.phase == Phase::Transition || status.phase == Phase::Teleop;
        overlay.demo = status.demo;
        for (sim::Slot s : sim::kSlots) {
            auto& view = views_[sim::index(s)];
            if (!view || !view->ok()) continue;
            auto& r = renderers[sim::index(s)];
            if (!r) r = std::make_unique<render::StationView>(s);
            GstBuffer* buffer = view->acquire_frame();
            if (!buffer) continue;
            GstMapInfo map;
            if (gst_buffer_map(buffer, &map, GST_MAP_WRITE)) {
                r->draw(world, overlay, map.data, ViewPipeline::kWidth * 4);
                gst_buffer_unmap(buffer, &map);
                view->push_frame(buffer);
            } else {
                gst_buffer_unref(buffer);
            }
        }
    }
}

}  // namespace kx::media
