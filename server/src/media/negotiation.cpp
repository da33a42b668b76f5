// Answering an offer: the checks before a connection is made, the connection added to its view,
// webrtcbin's remote description -> answer -> local description promise chain, waiting for ICE
// gathering, and the final check that the connection may still start.
#include <gst/sdp/sdp.h>

#include <chrono>
#include <future>

#include "media/answer_candidates.h"
#include "media/connection.h"
#include "media/connection_signals.h"
#include "media/link/fec.h"
#include "media/media_server.h"
#include "media/playout_delay.h"
#include "media/sdp_text.h"

namespace kx::media {
namespace {

using namespace std::chrono_literals;
// Shorter than kAnswerLimit, so that a stalled gathering normally reports its own, more specific
// message before the general timeout in offer() does.
constexpr auto kGatherLimit = 4s;  // ICE gathering must finish within this
constexpr auto kAnswerLimit = 6s;  // the HTTP request never waits longer than this

// Returns an empty string on success, which includes a reply without an "error" field or no reply
// structure at all. The promise stays the caller's to unref.
std::string promise_error(GstPromise* promise) {
    if (gst_promise_wait(promise) != GST_PROMISE_RESULT_REPLIED) return "no reply";
    const GstStructure* reply = gst_promise_get_reply(promise);
    if (reply && gst_structure_has_field(reply, "error")) {
        GError* err = nullptr;
        // This hands out a copy of the error, so the message is taken into a string first and the
        // copy cleared here.
        gst_structure_get(reply, "error", G_TYPE_ERROR, &err, nullptr);
        std::string msg = err ? err->message : "error";
        g_clear_error(&err);
        return msg;
    }
    return {};
}

// Sends the answer once two things hold, in whichever order they come: the local description is
// set and ICE gathering is complete. Both on_local_set() and on_gathering() call it, and the call
// that finds both true settles the request.
void finish_if_gathered(Connection& p) {
    if (!p.local_set || p.answered || p.removed) return;
    GstWebRTCICEGatheringState state;
    g_object_get(p.webrtc(), "ice-gathering-state", &state, nullptr);
    if (state != GST_WEBRTC_ICE_GATHERING_STATE_COMPLETE) return;
    GstWebRTCSessionDescription* local = nullptr;
    // Reading the property yields a description owned here, hence the free at the end.
    g_object_get(p.webrtc(), "local-description", &local, nullptr);
    if (!local) {
        p.settle({500, {}, "The server could not build its answer."});
        return;
    }
    gchar* text = gst_sdp_message_as_text(local->sdp);
    std::string answer = answer_candidates(text, p.public_addresses);
    g_free(text);
    // Without a candidate line the browser would have nowhere to connect to, so a well-formed
    // answer still counts as a failure. The check is made on the text after answer_candidates()
    // has worked on it, since that is what the browser gets.
    if (answer.find("a=candidate:") == std::string::npos)
        p.settle({503, {}, "The server has no network address to offer for video."});
    else
        p.settle({200, std::move(answer), {}});
    gst_webrtc_session_description_free(local);
}

void on_local_set(GstPromise* promise, gpointer data) {
    auto& p = *from_callback<ConnectionCall>(data).connection;
    const std::string err = promise_error(promise);
    gst_promise_unref(promise);
    if (!err.empty()) {
        p.settle({500, {}, "The server could not set its answer: " + err});
        return;
    }
    // Gathering may have completed before this callback ran, and then no further state change
    // would call on_gathering(). So the flag is set first and the state checked right away.
    p.local_set = true;
    finish_if_gathered(p);
}

// Second step of the chain: takes the created answer out of the reply and sets it as the local
// description, which also lets webrtcbin start gathering candidates.
void on_answer_created(GstPromise* promise, gpointer data) {
    auto* b = &from_callback<ConnectionCall>(data);
    auto& p = *b->connection;
    GstWebRTCSessionDescription* answer = nullptr;
    std::string err = promise_error(promise);
    if (err.empty()) {
        const GstStructure* reply = gst_promise_get_reply(promise);
        if (reply)
            gst_structure_get(reply, "answer", GST_TYPE_WEBRTC_SESSION_DESCRIPTION, &answer,
                              nullptr);
    }
    gst_promise_unref(promise);
    // Covers both a reported error and a reply that holds no answer; only the first has a detail
    // to append.
    if (!answer) {
        p.settle({400, {}, "The offer could not be answered" + (err.empty() ? "" : ": " + err)});
        return;
    }
    // Each promise frees its own callback data, so the next step gets a new ConnectionCall rather
    // than sharing this one.
    GstPromise* next = gst_promise_new_with_change_func(
        on_local_set, callback_data(ConnectionCall{b->connection, b->server}),
        free_callback_data<ConnectionCall>);
    g_signal_emit_by_name(p.webrtc(), "set-local-description", answer, next);
    gst_webrtc_session_description_free(answer);
}

// First step of the chain. A failure here comes from applying the browser's description, so it is
// answered with 400 rather than 500.
void on_remote_set(GstPromise* promise, gpointer data) {
    auto* b = &from_callback<ConnectionCall>(data);
    auto& p = *b->connection;
    const std::string err = promise_error(promise);
    gst_promise_unref(promise);
    if (!err.empty()) {
        p.settle({400, {}, "The offer was refused: " + err});
        return;
    }
    GstPromise* next = gst_promise_new_with_change_func(
        on_answer_created, callback_data(ConnectionCall{b->connection, b->server}),
        free_callback_data<ConnectionCall>);
    g_signal_emit_by_name(p.webrtc(), "create-answer", nullptr, next);
}

}  // namespace

// Runs on each change of the gathering state; finish_if_gathered() ignores those short of
// complete.
void on_gathering(GstElement*, GParamSpec*, gpointer data) {
    finish_if_gathered(*from_callback<ConnectionCall>(data).connection);
}

// Runs on the caller's thread. The checks that need no pipeline come first, then admission, then
// the work is posted to the loop thread while this thread waits for the connection's future. A
// prepared answer is returned only if confirm() still agrees.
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
    // Parsed only to refuse malformed text before a place is taken; negotiate() parses the same
    // text again and relies on this check.
    GstSDPMessage* parsed = nullptr;
    if (gst_sdp_message_new_from_text(request.sdp.c_str(), &parsed) != GST_SDP_OK) {
        return {400, {}, "The offer is not a valid session description."};
    }
    gst_sdp_message_free(parsed);
    const Admission admission = limits_.admit(request.user, request.spectate);
    if (!admission.ok()) return admission.refusal;
    // Drivers first: a watcher comes only while the machine has room for it beside them.
    if (request.spectate && !admit_watcher(admission.ticket, *slot)) {
        // No connection exists yet to carry the ticket, so it is given back by hand. Further down,
        // the connection holds it as admission_id.
        limits_.release(admission.ticket);
        return {503, {}, "The server is at capacity for watchers; try again later."};
    }

    auto connection = std::make_shared<Connection>();
    connection->admission_id = admission.ticket;
    connection->slot = *slot;
    connection->driver = !request.spectate;
    connection->user = request.user;
    connection->offer_sdp = request.sdp;
    connection->video.video_pt = *pt;
    // 0 stands for an extension the offer does not name; valid RTP header extension ids start at
    // 1.
    connection->video.twcc_id = video_extension_id(request.sdp, kTransportCcUri).value_or(0);
    connection->video.delay_id = video_extension_id(request.sdp, kPlayoutDelayUri).value_or(0);
    connection->video.fec = offered_fec(request.sdp);
    auto answer = connection->answer.get_future();
    // The lambda holds its own reference, so the connection outlives this request even if the wait
    // below gives up first.
    loop_.post([this, connection] { add_connection(connection); });
    if (answer.wait_for(kAnswerLimit) != std::future_status::ready) {
        // After this the future has a result, so get() below does not block.
        connection->settle({503, {}, "The connection could not be prepared in time. Try again."});
    }
    OfferResult result = answer.get();
    limits_.answered(connection->admission_id);
    if (result.status != 200) {
        loop_.post([this, connection] {
            // next_id_ starts at 1, so a nonzero id means add_connection() has registered the
            // connection. It is read on the loop thread, where it is assigned, and the request
            // does not wait for the removal.
            if (connection->id) remove_connection(connection->id, "offer failed");
        });
        return result;
    }
    std::promise<OfferResult> confirmed;
    // Capturing by reference works because this thread blocks on the future until the lambda has
    // set it.
    loop_.post([&] { confirmed.set_value(confirm(connection)); });
    const OfferResult check = confirmed.get_future().get();
    // A successful confirm() carries no SDP, so the earlier result goes out; a refusal replaces
    // the answer already prepared.
    return check.status == 200 ? result : check;
}

// Settles the request itself on failure and otherwise leaves that to the negotiation. A failed
// connection stays in connections_ until offer() sees the status and posts its removal.
void MediaServer::add_connection(const std::shared_ptr<Connection>& connection) {
    connection->id = next_id_++;
    ViewPipeline& view = view_for(connection->slot);
    if (view.ok()) connection->make_branch();
    // Registered before take_ports(), which counts this connection through connections_.size().
    connections_[connection->id] = connection;
    if (connection->has_branch() && !take_ports(*connection)) {
        connection->drop_branch();
        return;
    }
    // A view that is not ok left the connection without a branch, and the short circuit then keeps
    // start() from being called.
    if (!connection->has_branch() || !connection->start(view, network_, frame_trace_.get(), this)) {
        connection->settle({503, {}, "The server cannot send video right now."});
        return;
    }
    negotiate(connection);
}

// With a range of 10 ports the tenth connection makes the size 10 and passes; the eleventh makes
// it 11 and is refused. Without a range there is no limit here.
bool MediaServer::take_ports(Connection& connection) {
    // Set before negotiation begins, because finish_if_gathered() uses them to write the answer.
    connection.public_addresses = network_.public_addresses;
    // Every connection holds one UDP and one TCP port of the range on each local address (this
    // one counted already); refused at once rather than after gathering fails.
    if (!network_.ports || connections_.size() <= network_.ports->size()) return true;
    connection.settle({503,
                       {},
                       "All " + std::to_string(network_.ports->size()) +
                           " media ports of --rtc-ports " + port_range_text(*network_.ports) +
                           " are taken by open video connections. Try again later, or ask the "
                           "server's operator to widen the range."});
    return false;
}

OfferResult MediaServer::confirm(const std::shared_ptr<Connection>& connection) {
    // The answer took a while: its user may have signed out or, for a driver, left the station
    // meanwhile. Such a connection must not start, let alone take the station from its holder.
    if (!context_.signed_in(connection->user)) {
        // Tested before `removed`, so a user whose connection was already ended by signing out is
        // told to sign in again instead of getting the general 503.
        remove_connection(connection->id, "signed out");
        return {401, {}, "Your sign-in is no longer valid. Sign in again."};
    }
    if (connection->removed) return {503, {}, "The connection was closed before it was answered."};
    // Watchers hold no station, so the checks and the takeover below do not concern them.
    if (!connection->driver) return {};
    const int v = sim::index(connection->slot);
    if (context_.lobby()[v].user != connection->user) {
        remove_connection(connection->id, "no longer holds the station");
        return {409,
                {},
                "You no longer hold " + std::string(sim::slot_name(connection->slot)) +
                    ". Take a station to drive."};
    }
    // Only an answered connection takes the station over: a failed offer leaves the driver's
    // current connection alone.
    if (driver_of_[v] && driver_of_[v] != connection->id)
        remove_connection(driver_of_[v], "replaced by a new connection");
    // From here on drop_former_drivers() finds this connection under its station and ends it when
    // the holder changes.
    driver_of_[v] = connection->id;
    connection->driving = true;
    // If the connection formed before it was confirmed as the driver, the station is reported as
    // connected now.
    if (connection->formed) set_connected(connection->slot, true);
    return {};
}

void MediaServer::negotiate(const std::shared_ptr<Connection>& connection) {
    GstSDPMessage* sdp = nullptr;
    gst_sdp_message_new_from_text(connection->offer_sdp.c_str(), &sdp);
    // The description takes ownership of `sdp`, so freeing the offer below frees both.
    GstWebRTCSessionDescription* offer =
        gst_webrtc_session_description_new(GST_WEBRTC_SDP_TYPE_OFFER, sdp);
    GstPromise* promise = gst_promise_new_with_change_func(
        on_remote_set, callback_data(ConnectionCall{connection, this}),
        free_callback_data<ConnectionCall>);
    g_signal_emit_by_name(connection->webrtc(), "set-remote-description", offer, promise);
    gst_webrtc_session_description_free(offer);

    // Gathering that never completes must not hold the request, nor leave the branch behind.
    // With a port range, a range whose ports other programs hold is the likely cause.
    const std::string late =
        network_.ports ? "No free media port in --rtc-ports " + port_range_text(*network_.ports) +
                             " for a new video connection (are other programs using them?)."
                       : "ICE gathering did not complete in time.";
    // Starts the promise chain's deadline, 4000 ms from now. The 503 it settles wakes offer(),
    // which then has the connection and its branch removed.
    loop_.every(std::chrono::duration_cast<std::chrono::milliseconds>(kGatherLimit).count(),
                [late, connection] {
                    if (!connection->answered) connection->settle({503, {}, late});
                    // Ends the timer after its single run; until then its capture keeps the
                    // connection alive, even one that was answered or removed early.
                    return false;
                });
}

}  // namespace kx::media
