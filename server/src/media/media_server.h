// The WebRTC side of the match server: one connection per POST /api/offer, each showing one
// station's view and carrying the `input` and `events` channels. The GLib loop thread owns the
// pipelines; a frame thread draws the views that have connections; the game loop runs the field.
#pragma once

#include <gst/gst.h>
#ifndef GST_USE_UNSTABLE_API
#define GST_USE_UNSTABLE_API
#endif
#include <gst/webrtc/webrtc.h>

#include <array>
#include <atomic>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "game/game_loop.h"
#include "game/input_trace.h"
#include "media/connection_limits.h"
#include "media/frame_trace.h"
#include "media/glib_loop.h"
#include "media/rtc_network.h"
#include "media/view/frame_schedule.h"
#include "media/view/view_pipeline.h"
#include "service/game_hooks.h"

namespace kx::media {

struct Peer;

class MediaServer {
public:
    MediaServer(game::GameLoop& game, GameContext& context, ConnectionCaps caps = {},
                RtcNetwork network = {});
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
    void on_input(Peer& peer, GstWebRTCDataChannel* channel, GBytes* bytes);
    void on_events_text(Peer& peer, GstWebRTCDataChannel* channel, const char* text);
    void on_channel(const std::shared_ptr<Peer>& peer, GstWebRTCDataChannel* channel);
    void drop(int peer_id, const char* why);

    // Draws the station's view now rather than at its next regular frame: its driver changed
    // what the robot does. With `only_with_spare_cpu`, only while the server uses less than
    // kExtraFramesBelowCores (a driver steering keeps asking, and each frame is an encode).
    void draw_soon(sim::Slot s, bool only_with_spare_cpu);

    // Records every valid input packet, and each frame's way out, from now on; set before
    // connections arrive.
    void trace_input(std::unique_ptr<game::InputTrace> trace) {
        trace_ = std::move(trace);
        frame_trace_ = std::make_unique<FrameTrace>(*trace_);
        game_.trace(trace_.get());
    }

private:
    friend struct Negotiation;
    void add_peer(const std::shared_ptr<Peer>& peer);        // loop thread
    void remove_peer(int id, const char* why);               // loop thread
    OfferResult confirm(const std::shared_ptr<Peer>& peer);  // loop thread
    void negotiate(const std::shared_ptr<Peer>& peer);       // loop thread: offer to answer
    void drop_former_drivers();                              // loop thread
    void on_bus(sim::Slot view, GstMessage* msg);            // loop thread
    void frame_thread();
    void sweep();         // loop thread, once a second
    void update_rates();  // loop thread: each view's encoder follows its connections' links
    // Loop thread: a key frame for a connection whose picture was lost on the way.
    void refresh_picture(int peer_id);
    void set_connected(sim::Slot s, bool on);
    std::string port_range_text() const;  // "MIN-MAX" of --rtc-ports
    // Loop thread: applies --rtc-ports to a new connection's ICE agent, or refuses it (503)
    // when the range has no port left for it.
    bool take_ports(Peer& peer);
    void check_path(Peer& peer);
    void configure_ice(GstElement* webrtc)
        const;  // --rtc-ports, and no UPnP  // loop thread: which transport the connection runs on

    game::GameLoop& game_;
    GameContext& context_;
    GlibLoop loop_;
    bool webrtc_available_ = false;
    ConnectionLimits limits_;
    const RtcNetwork network_;

    std::map<int, std::shared_ptr<Peer>> peers_;  // loop thread only
    std::array<int, 4> driver_of_{};              // peer id of each station's driver, 0 none
    int next_id_ = 1;
    int sweeps_ = 0;

    mutable std::mutex views_mutex_;  // held by the frame thread while it draws and pushes
    std::array<std::unique_ptr<ViewPipeline>, 4> views_{};
    std::array<int, 4> view_peers_{};

    mutable std::mutex connected_mutex_;
    std::array<bool, 4> connected_{};

    std::unique_ptr<game::InputTrace> trace_;
    std::unique_ptr<FrameTrace> frame_trace_;
    static constexpr auto kFramePeriod = std::chrono::microseconds(1'000'000 / ViewPipeline::kFps);
    static constexpr auto kMinFrameGap = std::chrono::microseconds(1'000'000 / 60);
    static constexpr double kExtraFramesBelowCores = 0.9;
    std::mutex wake_mutex_;  // guards schedule_
    std::condition_variable wake_;
    FrameSchedule schedule_{kFramePeriod, kMinFrameGap};
    std::atomic<double> cores_used_{0};
    std::atomic<bool> stop_{false};
    std::thread frames_;
};

}  // namespace kx::media
