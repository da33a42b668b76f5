// The WebRTC side of the match server: one connection per POST /api/offer, each showing one
// station's view and carrying the `input` and `events` channels. The GLib loop thread owns the
// pipelines; a frame thread draws the views that have connections; the game loop runs the field.
//
// Its member functions are defined by concern:
// - media_server.cpp: starting and stopping; what the server core asks (stations connected,
//   connections of a user or a former driver ended).
// - negotiation.cpp: an offer answered: checks, the connection added to its view, webrtcbin's
//   answer, ICE gathering, the final check.
// - connections.cpp: a connection removed, and the sweep that ends connections that never formed
//   or went silent.
// - data_channels.cpp: the `input` and `events` channels: arrival, input, station requests,
//   events.
// - views.cpp: the station views the connections share: made, refreshed, their encoder rates
//   following the connections' links.
// - audience.cpp: drivers first: watchers admitted by measured CPU, and giving way when the
//   machine runs short.
#pragma once

#include <gst/gst.h>
#ifndef GST_USE_UNSTABLE_API
#define GST_USE_UNSTABLE_API
#endif
#include <gst/webrtc/webrtc.h>

#include <array>
#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "game/game_loop.h"
#include "game/input_trace.h"
#include "media/audience_policy.h"
#include "media/connection_limits.h"
#include "media/glib_loop.h"
#include "media/link/link.h"
#include "media/rtc_network.h"
#include "media/view/encoder_effort.h"
#include "media/view/frame_thread.h"
#include "media/view/frame_trace.h"
#include "media/view/view_pipeline.h"
#include "process/cpu_meter.h"
#include "service/media_side.h"

namespace kx::media {

class Connection;

// Threads: the GLib loop thread owns the connections (connections_, driver_of_), the views'
// pipelines and everything marked so below; offer() and the core's calls come from HTTP and ticker
// threads and hand their work to the loop with loop_.post(); the on_* channel callbacks run on each
// connection's own threads and touch only what Connection and Link allow there. What several
// threads read has its own mutex or is atomic, as noted.
class MediaServer {
public:
    // With `trace` (which outlives the server), records every valid input packet and each
    // frame's way out.
    MediaServer(game::GameLoop& game, GameContext& context, game::InputTrace* trace = nullptr,
                ConnectionCaps caps = {}, RtcNetwork network = {});
    ~MediaServer();
    MediaServer(const MediaServer&) = delete;
    MediaServer& operator=(const MediaServer&) = delete;

    // Blocks until the answer is ready (ICE gathering complete) or fails; a few seconds at most.
    OfferResult offer(const OfferRequest& request);
    // Stations whose driver connection is up.
    std::vector<std::string> connected() const;
    // Ends driver connections whose user no longer holds their station.
    void holders_changed();
    // Ends every connection of the user; returns once they are gone.
    void end_connections_of(const std::string& user);

    void send_to_all(const std::string& text);
    void send_to_alliance(sim::Alliance a, const std::string& text);

    // Called from the connection's own threads.
    void on_input(Connection& connection, GstWebRTCDataChannel* channel, GBytes* bytes);
    void on_events_text(Connection& connection, GstWebRTCDataChannel* channel, const char* text);
    void on_channel(const std::shared_ptr<Connection>& connection, GstWebRTCDataChannel* channel);
    // Ends the connection on the loop thread (see remove_connection()); from any thread.
    void remove_connection_soon(int connection_id, const char* why);

    // See FrameThread::draw_soon().
    void draw_soon(sim::Slot s, bool only_with_spare_cpu);

private:
    // All on the loop thread.
    // media_server.cpp
    void drop_former_drivers();
    void set_connected(sim::Slot s, bool on);
    // negotiation.cpp
    void add_connection(const std::shared_ptr<Connection>& connection);
    OfferResult confirm(const std::shared_ptr<Connection>& connection);
    void negotiate(const std::shared_ptr<Connection>& connection);  // offer to answer
    // Applies --rtc-ports to a new connection, or refuses it (503) when the range has no port
    // left for it.
    bool take_ports(Connection& connection);
    // connections.cpp
    void remove_connection(int id, const char* why);
    void on_bus(sim::Slot view, GstMessage* msg);
    void sweep();  // once a second
    // Smaller video packets while the link is slow (see limits::kSlowPacketBytes).
    void size_packets(Connection& connection, std::chrono::steady_clock::time_point now);
    // views.cpp
    ViewPipeline& view_for(sim::Slot s);  // made for its first connection
    void view_left(sim::Slot s);          // a connection of the view ended
    void update_rates();                  // each view's encoder follows its connections' links
    // Where a connection's link sends its key-frame requests: refresh_picture() when due.
    Link::KeyFrameRequest key_frames_for(int connection_id);
    void refresh_picture(int connection_id);  // a key frame for a connection whose picture was lost
    void report_views();                      // the views' figures of the last sweeps, to the log
    void watch_packet_threads();              // lowers packet threads that turned heavy
    void watch_encoders();  // saves encoding effort while the encoders fall behind
    // audience.cpp
    // Whether a new watcher of the view fits in the CPU the server has left (HTTP threads).
    bool admit_watcher(int ticket, sim::Slot s);
    void watcher_gone(int ticket);  // its admission no longer counts against the CPU
    void watch_audience();  // once a second: the watchers give way while the machine is short
    // Whether the watchers of a view with `watchers` of them take the low-rate encoding to
    // save CPU.
    bool watchers_down(int watchers) const;
    // Whether a view's low-rate encoding may start for a watcher whose link dipped.
    bool low_encoder_fits();

    game::GameLoop& game_;
    GameContext& context_;
    // The connections' and the views' threads enroll here until they end (all before
    // ~MediaServer() lets any member go).
    RealtimeThreads packet_threads_;
    std::chrono::steady_clock::time_point packet_threads_checked_ =
        std::chrono::steady_clock::now();
    bool told_realtime_refused_ = false;
    GlibLoop loop_;
    bool webrtc_available_ = false;
    ConnectionLimits limits_;
    const RtcNetwork network_;

    std::map<int, std::shared_ptr<Connection>> connections_;  // loop thread only
    std::array<int, 4> driver_of_{};  // connection id of each station's driver, 0 none
    int next_id_ = 1;
    int sweeps_ = 0;

    // The views, made and dropped on the loop thread, which also tears each one down (see
    // view_for()); the frame thread takes its own references to them under the mutex.
    mutable std::mutex views_mutex_;
    FrameThread::Views views_{};
    std::array<int, 4> view_connections_{};
    // Each view's encoder counts at the last check, and the effort they run at (loop thread,
    // where views are made too).
    struct EncodersSeen {
        const ViewPipeline* view = nullptr;
        std::array<EncoderCounts, 2> counts{};  // main, low
    };
    std::array<EncodersSeen, 4> encoders_seen_{};
    std::chrono::steady_clock::time_point encoders_checked_ = std::chrono::steady_clock::now();
    EncoderEffort encoder_effort_;
    bool encoders_behind_ = false;  // at the last check (loop thread)

    // Drivers first (audience.cpp). The meter and the policy's readings are the loop thread's;
    // the policy is asked by HTTP threads too.
    process::CpuMeter cpu_;
    int audience_checks_ = 0;
    mutable std::mutex audience_mutex_;
    AudiencePolicy audience_;
    bool audience_down_ = false;  // loop thread: the watchers' encoding moved down for CPU
    // Per view, set on the loop thread each second: it runs (a new watcher starts no view), and
    // its station is held without it running (its driver's view must still fit).
    std::array<std::atomic<bool>, 4> view_running_{};
    std::array<std::atomic<bool>, 4> view_reserved_{};

    mutable std::mutex connected_mutex_;
    std::array<bool, 4> connected_{};

    game::InputTrace* const trace_;
    const std::unique_ptr<FrameTrace> frame_trace_;  // with trace_
    std::unique_ptr<FrameThread> frames_;            // while video is available
};

}  // namespace kx::media
