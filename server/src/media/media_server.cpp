// Starting and stopping the media side, and what the server core asks of it: which stations
// are connected, and which connections end when a user signs out or leaves a station.
#include "media/media_server.h"

#include <cstdio>
#include <future>

#include "media/connection.h"
#include "media/link/link_limits.h"

namespace kx::media {

MediaServer::MediaServer(game::GameLoop& game, GameContext& context, game::InputTrace* trace,
                         ConnectionCaps caps, RtcNetwork network)
    : game_(game),
      context_(context),
      limits_(caps),
      network_(std::move(network)),
      trace_(trace),
      frame_trace_(trace ? std::make_unique<FrameTrace>(*trace) : nullptr) {
    gst_init(nullptr, nullptr);
    for (const char* f : {"webrtcbin", "vp8enc", "rtpvp8pay", "appsrc", "valve", "tee"}) {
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
        watch_packet_threads();
        watch_encoders();
        watch_audience();
        return true;
    });
    loop_.every(static_cast<unsigned>(limits::kRateUpdate.count()), [this] {
        update_rates();
        return true;
    });
    frames_ =
        std::make_unique<FrameThread>(views_, views_mutex_, game_, context_, frame_trace_.get());
}

MediaServer::~MediaServer() {
    // Every thread that reaches into the members ends here, before any member goes, so their
    // declaration order does not matter: the frame thread (it draws the views), then on the loop
    // the connections with their threads and the views with theirs, then the loop, whose timers
    // read everything.
    if (frames_) frames_->stop();
    std::promise<void> done;
    loop_.post([&] {
        while (!connections_.empty())
            remove_connection(connections_.begin()->first, "server stopping");
        FrameThread::Views gone;
        {
            std::lock_guard lock(views_mutex_);
            gone.swap(views_);
        }
        gone = {};  // each torn down here, on the loop thread
        done.set_value();
    });
    done.get_future().wait();
    loop_.stop();
}

void MediaServer::watch_packet_threads() {
    const auto now = std::chrono::steady_clock::now();
    for (const RealtimeThreads::Lowered& t : packet_threads_.check(now - packet_threads_checked_))
        std::fprintf(stderr,
                     "media: packet thread %d used %.0f %% of a core at real-time priority; it "
                     "runs at normal priority from now on\n",
                     static_cast<int>(t.thread), t.share * 100);
    packet_threads_checked_ = now;
    if (packet_threads_.refused() && !told_realtime_refused_) {
        told_realtime_refused_ = true;
        std::fprintf(stderr,
                     "media: real-time priority is not permitted, so packets wait behind the "
                     "encoders on a busy machine (the service allows it with LimitRTPRIO=1)\n");
    }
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
        for (const auto& [id, connection] : connections_)
            if (connection->user == user) ids.push_back(id);
        for (int id : ids) remove_connection(id, "signed out");
        done.set_value();
    });
    done.get_future().wait();
}

void MediaServer::drop_former_drivers() {
    const LobbySnapshot lobby = context_.lobby();
    for (sim::Slot s : sim::kSlots) {
        const int id = driver_of_[sim::index(s)];
        const auto it = connections_.find(id);
        if (it != connections_.end() && lobby[sim::index(s)].user != it->second->user)
            remove_connection(id, "no longer holds the station");
    }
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

void MediaServer::draw_soon(sim::Slot s, bool only_with_spare_cpu) {
    if (frames_) frames_->draw_soon(s, only_with_spare_cpu);
}

}  // namespace kx::media
