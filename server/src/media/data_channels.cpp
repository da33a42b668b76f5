// The `input` and `events` data channels: their arrival (which marks the connection formed),
// input packets echoed and handed to the game, station requests, and events sent out.
#include <cstdio>

#include "game/event_messages.h"
#include "media/link/link.h"
#include "media/media_server.h"
#include "media/peer.h"
#include "media/peer_signals.h"
#include "sim/input_packet.h"

namespace kx::media {
namespace {

void on_message_data(GstWebRTCDataChannel* channel, GBytes* bytes, gpointer data) {
    auto* b = &from_callback<PeerCall>(data);
    b->server->on_input(*b->peer, channel, bytes);
}

void on_message_string(GstWebRTCDataChannel* channel, gchar* text, gpointer data) {
    auto* b = &from_callback<PeerCall>(data);
    b->server->on_events_text(*b->peer, channel, text);
}

void on_channel_close(GstWebRTCDataChannel*, gpointer data) {
    auto* b = &from_callback<PeerCall>(data);
    b->server->remove_peer_soon(b->peer->id, "channel closed");
}

void send_text(GstWebRTCDataChannel* channel, const std::string& text) {
    if (channel && SendBacklog::may_send(queued_bytes(channel)))
        gst_webrtc_data_channel_send_string_full(channel, text.c_str(), nullptr);
}

}  // namespace

void on_data_channel(GstElement*, GstWebRTCDataChannel* channel, gpointer data) {
    auto* b = &from_callback<PeerCall>(data);
    b->server->on_channel(b->peer, channel);
}

void MediaServer::on_channel(const std::shared_ptr<Peer>& peer, GstWebRTCDataChannel* channel) {
    gchar* label = nullptr;
    g_object_get(channel, "label", &label, nullptr);
    const std::string name = label ? label : "";
    g_free(label);
    const ChannelGate::Verdict verdict = peer->channels.admit(name);
    if (verdict != ChannelGate::Verdict::Take) {
        g_object_ref(channel);
        loop_.post([peer, channel] {
            // Once the connection is gone its webrtcbin is too, and a channel may not call it.
            if (!peer->removed) gst_webrtc_data_channel_close(channel);
            g_object_unref(channel);
        });
        if (verdict == ChannelGate::Verdict::End)
            remove_peer_soon(peer->id, "opened too many data channels");
        return;
    }
    if (name == "input") {
        connect_signal(channel, "on-message-data", G_CALLBACK(on_message_data),
                       PeerCall{peer, this});
    } else {
        connect_signal(channel, "on-message-string", G_CALLBACK(on_message_string),
                       PeerCall{peer, this});
    }
    connect_signal(channel, "on-close", G_CALLBACK(on_channel_close), PeerCall{peer, this});
    g_object_ref(channel);
    loop_.post([this, peer, channel, name] {
        if (peer->removed) {
            g_object_unref(channel);
            return;
        }
        (name == "input" ? peer->input : peer->events) = channel;  // the gate takes each once
        if (!peer->formed) {
            peer->formed = true;
            std::fprintf(stderr, "media: %s %s connected\n",
                         std::string(sim::slot_name(peer->slot)).c_str(),
                         peer->driver ? "driver" : "watcher");
            if (peer->driver && driver_of_[sim::index(peer->slot)] == peer->id)
                set_connected(peer->slot, true);
            if (peer->webrtc)
                peer->link->attach(peer->bin, peer->webrtc, peer->video, key_frames_for(peer->id));
            std::lock_guard lock(views_mutex_);
            if (auto& view = views_[sim::index(peer->slot)]) view->request_key_frame();
        }
        if (name == "events") {
            const sim::Alliance a = sim::alliance_of(peer->slot);
            send_text(channel, game::state_message(game_.daziza(a), game_.status_notice(a)));
        }
    });
}

void MediaServer::on_input(Peer& peer, GstWebRTCDataChannel* channel, GBytes* bytes) {
    // This is the connection's own signalling thread (webrtcbin's, not a streaming one), which
    // hands each input over and sends its echo.
    packet_threads_.enroll_this_thread_once();
    gsize size = 0;
    const auto* data = static_cast<const std::uint8_t*>(g_bytes_get_data(bytes, &size));
    const auto packet = sim::parse_input_packet({data, size});
    if (!packet) {
        ++peer.dropped;
        return;
    }
    if (trace_) trace_->record({data, size});
    // Echo first: the station measures its round trip from it. Not into a full queue, nor
    // beyond the echoes' share of a slow link: a missing echo costs one round-trip sample.
    if (SendBacklog::may_send(queued_bytes(channel)) && peer.link->may_echo()) {
        gst_webrtc_data_channel_send_data_full(channel, bytes, nullptr);
        ++peer.echoed;
    }
    if (peer.driver && peer.driving && !peer.removed && game_.take_input(peer.slot, *packet).shown)
        draw_soon(peer.slot, false);
}

void MediaServer::on_events_text(Peer& peer, GstWebRTCDataChannel* channel, const char* text) {
    if (game::parse_station_message(text ? text : "") != game::StationRequest::EnterDaziza ||
        !peer.driving || peer.removed)
        return;
    const std::string refused = game_.enter_daziza(peer.slot);
    if (!refused.empty()) send_text(channel, game::notice_message(refused));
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

}  // namespace kx::media
