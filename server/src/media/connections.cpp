// The connections on the loop thread: each removed from its view, and the sweep that ends those
// that never formed, went silent or stopped reading.
#include <algorithm>
#include <chrono>
#include <cstdio>

#include "media/connection.h"
#include "media/link/link.h"
#include "media/media_server.h"
#include "process/heap.h"

namespace kx::media {
namespace {

using namespace std::chrono_literals;
constexpr auto kConnectLimit = 15s;             // an answered connection whose channels never came
constexpr gint64 kSilenceLimitUs = 10'000'000;  // a browser gone without closing
constexpr gint64 kQuietStartLimitUs = 45'000'000;  // ... before it was ever heard

}  // namespace

void MediaServer::size_packets(Connection& connection, std::chrono::steady_clock::time_point now) {
    const Link::Reading link = connection.link->read(now);
    const int bytes = link.heard && link.estimate_bps < limits::kSlowLinkBps
                          ? limits::kSlowPacketBytes
                          : limits::kPacketBytes;
    connection.set_packet_bytes(bytes);
}

void MediaServer::remove_connection(int id, const char* why) {
    const auto it = connections_.find(id);
    if (it == connections_.end()) return;
    std::shared_ptr<Connection> connection = it->second;
    connections_.erase(it);
    limits_.release(connection->admission_id);
    if (!connection->driver) watcher_gone(connection->admission_id);
    connection->removed = true;
    connection->settle({503, {}, "The connection was closed before it was answered."});
    const int v = sim::index(connection->slot);
    if (driver_of_[v] == id) {
        driver_of_[v] = 0;
        game_.clear_input(connection->slot);  // a lost driver means a stopped robot
        set_connected(connection->slot, false);
    }
    connection->tear_down(views_[v].get());
    if (connection->formed)
        std::fprintf(stderr, "media: %s left (%s; %llu echoed, %llu dropped)\n",
                     connection->who().c_str(), why,
                     static_cast<unsigned long long>(connection->echoed.load()),
                     static_cast<unsigned long long>(connection->dropped.load()));
    view_left(connection->slot);
    // The branch's and the view's threads have ended; what they freed goes back to the system.
    process::return_free_memory();
}

void MediaServer::remove_connection_soon(int connection_id, const char* why) {
    loop_.post([this, connection_id, why] { remove_connection(connection_id, why); });
}

void MediaServer::on_bus(sim::Slot, GstMessage* msg) {
    if (GST_MESSAGE_TYPE(msg) != GST_MESSAGE_ERROR) return;
    // A browser that leaves shows up as an error of its connection's SCTP element; the view
    // and the other connections carry on.
    for (const auto& [id, connection] : connections_) {
        if (connection->in_branch(GST_MESSAGE_SRC(msg))) {
            remove_connection(id, "connection error");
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
    for (const auto& [id, connection] : connections_) {
        if (connection->backlog.stuck(connection->queued_bytes())) full.push_back(id);
        if (!connection->formed) {
            if (now - connection->created > kConnectLimit) stale.push_back(id);
        } else if (!connection->traffic_watched) {
            connection->check_path(sweeps_);
            connection->watched_since_us = now_us;
            connection->traffic_watched = connection->watch_traffic();
        } else {
            // A browser that gets video answers with RTCP many times a second; one that has
            // had no frame yet may only send SCTP heartbeats (every 30 s).
            connection->check_path(sweeps_);
            size_packets(*connection, now);
            const gint64 heard = connection->heard_us->load();
            if (heard ? now_us - heard > kSilenceLimitUs
                      : now_us - connection->watched_since_us > kQuietStartLimitUs)
                silent.push_back(id);
        }
    }
    for (int id : stale) remove_connection(id, "never connected");
    drop_former_drivers();  // also told at once; this catches anything missed
    for (int id : silent) remove_connection(id, "silent");
    for (int id : full) remove_connection(id, "its channels stopped taking messages");

    if (++sweeps_ % 10 == 0) report_views();
}

}  // namespace kx::media
