#include "media/link/selected_path.h"

#ifndef GST_USE_UNSTABLE_API
#define GST_USE_UNSTABLE_API
#endif
#include <gst/webrtc/webrtc.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <optional>
#include <string_view>
#include <vector>

#include "media/callback_data.h"
#include "media/link/link.h"
#include "media/webrtcbin_parts.h"

namespace kx::media {
namespace {

struct Check {
    LinkRef link;
    std::function<void(bool)> changed;
    std::function<void(Link::Repair)> held;
};

struct Path {
    bool tcp = false;
    std::vector<unsigned> ports;  // of both candidates
};

// The selected pair's candidates are the only candidate entries webrtcbin reports (1.22 names
// its local and remote ones the wrong way round; both sides of a pair share the transport, so
// either will do). Their "protocol" is "udp", or "tcp-active" / "tcp-passive" / "tcp-so".
// Calls `f(type, entry)` for each entry of webrtcbin's statistics.
template <typename F>
void for_each_entry(const GstStructure* stats, F&& f) {
    const int n = gst_structure_n_fields(stats);
    for (int i = 0; i < n; ++i) {
        const GValue* v = gst_structure_get_value(stats, gst_structure_nth_field_name(stats, i));
        if (!v || !GST_VALUE_HOLDS_STRUCTURE(v)) continue;
        const GstStructure* entry = gst_value_get_structure(v);
        GstWebRTCStatsType type;
        if (gst_structure_get(entry, "type", GST_TYPE_WEBRTC_STATS_TYPE, &type, nullptr))
            f(type, entry);
    }
}

std::optional<Path> selected(const GstStructure* stats) {
    std::optional<Path> path;
    for_each_entry(stats, [&](GstWebRTCStatsType type, const GstStructure* entry) {
        if (type != GST_WEBRTC_STATS_LOCAL_CANDIDATE && type != GST_WEBRTC_STATS_REMOTE_CANDIDATE)
            return;
        const char* protocol = gst_structure_get_string(entry, "protocol");
        if (!protocol) return;
        if (!path) path.emplace();
        path->tcp = path->tcp || std::string_view(protocol).starts_with("tcp");
        guint port = 0;
        if (gst_structure_get_uint(entry, "port", &port)) path->ports.push_back(port);
    });
    return path;
}

// The ICE agent leaves Nagle's algorithm on for the TCP connections it accepts: a small
// packet (an input echo, a feedback report) then waits behind unacknowledged video for up to a
// round trip or the next frame. Turned off on this process's connected TCP sockets whose local
// port is one of the pair's (each connection listens on a port of its own).
void send_small_packets_at_once(const std::vector<unsigned>& ports) {
    webrtcbin_parts::for_each_tcp_socket(ports, [](int fd) {
        const int on = 1;
        setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    });
}

// The round trip the browser's receiver reports show (in seconds), or nothing before the first.
std::optional<double> round_trip(const GstStructure* stats) {
    std::optional<double> found;
    for_each_entry(stats, [&](GstWebRTCStatsType type, const GstStructure* entry) {
        double rtt = 0;
        if (!found && type == GST_WEBRTC_STATS_REMOTE_INBOUND_RTP &&
            gst_structure_get_double(entry, "round-trip-time", &rtt) && rtt > 0)
            found = rtt;
    });
    return found;
}

void on_stats(GstPromise* promise, gpointer data) {
    auto& check = from_callback<Check>(data);
    if (gst_promise_wait(promise) == GST_PROMISE_RESULT_REPLIED) {
        if (const GstStructure* stats = gst_promise_get_reply(promise)) {
            if (const auto rtt = round_trip(stats)) {
                const auto repair = check.link->on_round_trip(*rtt * 1000);
                if (repair && check.held) check.held(*repair);
            }
            if (const auto path = selected(stats)) {
                const bool was = check.link->on_path(path->tcp);
                if (path->tcp && !was) send_small_packets_at_once(path->ports);
                if (was != path->tcp && check.changed) check.changed(path->tcp);
            }
        }
    }
    gst_promise_unref(promise);
}

}  // namespace

void check_selected_path(GstElement* webrtc, const std::shared_ptr<Link>& link,
                         std::function<void(bool over_tcp)> changed,
                         std::function<void(Link::Repair)> held) {
    GstPromise* promise = gst_promise_new_with_change_func(
        on_stats, callback_data(Check{link, std::move(changed), std::move(held)}),
        free_callback_data<Check>);
    g_signal_emit_by_name(webrtc, "get-stats", nullptr, promise);
}

}  // namespace kx::media
