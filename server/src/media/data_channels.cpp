// The `input` and `events` data channels: their arrival (which marks the connection formed),
// input packets echoed and handed to the game, station requests, and events sent out.
#include <cstdio>

#include "game/event_messages.h"
#include "media/connection.h"
#include "media/connection_signals.h"
#include "media/link/link.h"
#include "media/media_server.h"
#include "sim/input_packet.h"

namespace kx::media {
namespace {

void on_message_data(GstWebRTCDataChannel* channel, GBytes* bytes, gpointer data) {
    auto* b = &from_callback<ConnectionCall>(data);
    b->server->on_input(*b->connection, channel, bytes);
}

void on_message_string(GstWebRTCDataChannel* channel, gchar* text, gpointer data) {
    auto* b = &from_callback<ConnectionCall>(data);
    b->server->on_events_text(*b->connection, channel, text);
}

// The removal is only posted, since it tears down the branch this callback is running in. If both
// channels close, the second removal finds the id gone and returns.
void on_channel_close(GstWebRTCDataChannel*, gpointer data) {
    auto* b = &from_callback<ConnectionCall>(data);
    b->server->remove_connection_soon(b->connection->id, "channel closed");
}

// Text is dropped, not kept for later, when the channel is null or already holds too many queued
// bytes, and the caller is not told.
void send_text(GstWebRTCDataChannel* channel, const std::string& text) {
    if (channel && SendBacklog::may_send(queued_bytes(channel)))
        gst_webrtc_data_channel_send_string_full(channel, text.c_str(), nullptr);
}

}  // namespace

void on_data_channel(GstElement*, GstWebRTCDataChannel* channel, gpointer data) {
    auto* b = &from_callback<ConnectionCall>(data);
    b->server->on_channel(b->connection, channel);
}

// Handlers are connected before this returns, so a message that arrives ahead of the posted task
// still finds them. Work on the connection's other state is posted to the loop thread.
void MediaServer::on_channel(const std::shared_ptr<Connection>& connection,
                             GstWebRTCDataChannel* channel) {
    gchar* label = nullptr;
    g_object_get(channel, "label", &label, nullptr);
    const std::string name = label ? label : "";
    g_free(label);
    const ChannelGate::Verdict verdict = connection->channels.admit(name);
    if (verdict != ChannelGate::Verdict::Take) {
        // This reference keeps the channel alive until the posted task has run, which releases it
        // whether or not it closed the channel.
        g_object_ref(channel);
        loop_.post([connection, channel] {
            // Once the connection is gone its webrtcbin is too, and a channel may not call it.
            if (!connection->removed) gst_webrtc_data_channel_close(channel);
            g_object_unref(channel);
        });
        // Posted after the close, so the loop closes the extra channel first and then removes the
        // whole connection.
        if (verdict == ChannelGate::Verdict::End)
            remove_connection_soon(connection->id, "opened too many data channels");
        return;
    }
    if (name == "input") {
        connect_signal(channel, "on-message-data", G_CALLBACK(on_message_data),
                       ConnectionCall{connection, this});
    } else {
        connect_signal(channel, "on-message-string", G_CALLBACK(on_message_string),
                       ConnectionCall{connection, this});
    }
    connect_signal(channel, "on-close", G_CALLBACK(on_channel_close),
                   ConnectionCall{connection, this});
    g_object_ref(channel);
    loop_.post([this, connection, channel, name] {
        // The connection may have been removed while this task waited. The reference taken for the
        // task must be given back here, because take_channel() is not reached.
        if (connection->removed) {
            g_object_unref(channel);
            return;
        }
        connection->take_channel(name, channel);
        // Whichever channel arrives first forms the connection; the second skips this block, so
        // the link is attached only once.
        if (!connection->formed) {
            connection->formed = true;
            std::fprintf(stderr, "media: %s connected\n", connection->who().c_str());
            // Another connection may have become the slot's driver since this one was made, and
            // only the current one may mark the slot connected.
            if (connection->driver && driver_of_[sim::index(connection->slot)] == connection->id)
                set_connected(connection->slot, true);
            connection->attach_link(key_frames_for(connection->id));
            std::lock_guard lock(views_mutex_);
            // A newcomer cannot decode frames that depend on earlier ones it never received, so
            // the view is asked for a key frame.
            if (auto& view = views_[sim::index(connection->slot)]) view->request_key_frame();
        }
        // Kept outside the block above, so the current state goes out whether `events` arrives
        // first or second.
        if (name == "events") {
            const sim::Alliance a = sim::alliance_of(connection->slot);
            send_text(channel, game::state_message(game_.daziza(a), game_.status_notice(a)));
        }
    });
}

// A packet that fails to parse is counted as dropped and goes no further: it is neither traced,
// echoed nor given to the game.
void MediaServer::on_input(Connection& connection, GstWebRTCDataChannel* channel, GBytes* bytes) {
    // This is the connection's own signalling thread (webrtcbin's, not a streaming one), which
    // hands each input over and sends its echo.
    packet_threads_.enroll_this_thread_once();
    gsize size = 0;
    const auto* data = static_cast<const std::uint8_t*>(g_bytes_get_data(bytes, &size));
    const auto packet = sim::parse_input_packet({data, size});
    if (!packet) {
        ++connection.dropped;
        return;
    }
    if (trace_) trace_->record({data, size});
    // Echo first: the station measures its round trip from it. Not into a full queue, nor
    // beyond the echoes' share of a slow link: a missing echo costs one round-trip sample.
    if (SendBacklog::may_send(queued_bytes(channel)) && connection.link->may_echo()) {
        gst_webrtc_data_channel_send_data_full(channel, bytes, nullptr);
        ++connection.echoed;
    }
    // The checks run left to right, so a packet from a watcher, or from a driver not currently
    // driving, is echoed but never reaches take_input(). A redraw is asked for only when the game
    // reports the input as shown.
    if (connection.driver && connection.driving && !connection.removed &&
        game_.take_input(connection.slot, *packet).shown && frames_)
        frames_->draw_soon(connection.slot, false);
}

void MediaServer::on_events_text(Connection& connection, GstWebRTCDataChannel* channel,
                                 const char* text) {
    // Null text is parsed as an empty string. Requests other than EnterDaziza, and those from a
    // connection that is not driving, get no reply.
    if (game::parse_station_message(text ? text : "") != game::StationRequest::EnterDaziza ||
        !connection.driving || connection.removed)
        return;
    // A non-empty result is the reason for refusal and goes back to the asker alone.
    const std::string refused = game_.enter_daziza(connection.slot);
    if (!refused.empty()) send_text(channel, game::notice_message(refused));
}

void MediaServer::send_to_all(const std::string& text) {
    // The text is captured by value because the caller's string may be gone when the task runs,
    // and connections_ is walked on the loop thread, which also erases from it.
    loop_.post([this, text] {
        for (const auto& [id, connection] : connections_)
            send_text(connection->events_channel(), text);
    });
}

void MediaServer::send_to_alliance(sim::Alliance a, const std::string& text) {
    loop_.post([this, a, text] {
        for (const auto& [id, connection] : connections_)
            if (sim::alliance_of(connection->slot) == a)
                send_text(connection->events_channel(), text);
    });
}

}  // namespace kx::media
