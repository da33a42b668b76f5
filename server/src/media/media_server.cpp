// Starting and stopping the media side, and the frame thread that draws every watched view.
#include "media_server.h"

#include <pthread.h>

#include <cctype>
#include <cstdio>
#include <vector>

#include "peer.h"
#include "station_view.h"

namespace kx::media {
namespace {

std::string upper(std::string_view s) {
    std::string out(s);
    for (char& c : out) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return out;
}

}  // namespace

MediaServer::MediaServer(GameLoop& game, GameContext& context, ConnectionCaps caps)
    : game_(game), context_(context), limits_(caps) {
    gst_init(nullptr, nullptr);
    for (const char* f :
         {"webrtcbin", "vp8enc", "rtpvp8pay", "appsrc", "videoscale", "valve", "tee"}) {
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

void MediaServer::frame_thread() {
    using clock = std::chrono::steady_clock;
    const auto period = std::chrono::duration_cast<clock::duration>(
        std::chrono::duration<double>(1.0 / ViewPipeline::kFps));
    std::array<std::unique_ptr<render::StationView>, 4> renderers;
    std::array<std::vector<unsigned char>, 4> drawing;
    auto next = clock::now();
    while (!stop_) {
        next += period;
        if (clock::now() - next > std::chrono::milliseconds(200)) next = clock::now();
        std::this_thread::sleep_until(next);

        std::unique_lock lock(views_mutex_);
        bool any = false;
        for (const auto& v : views_) any = any || (v && v->ok());
        if (!any) continue;
        // Views exist only once connections came, so the trace is set by now.
        const std::int64_t tick_ns = frame_trace_ ? trace_clock_ns() : 0;
        std::array<std::uint16_t, 4> inputs{};
        const sim::World world = game_.snapshot(&inputs);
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
            // One drawing buffer per view: the renderer then only redraws what moves.
            auto& drawn = drawing[sim::index(s)];
            drawn.resize(std::size_t{ViewPipeline::kWidth} * ViewPipeline::kHeight * 4);
            DrawStamps stamps{tick_ns, frame_trace_ ? trace_clock_ns() : 0, 0,
                              inputs[sim::index(s)]};
            r->draw(world, overlay, drawn.data(), ViewPipeline::kWidth * 4);
            if (frame_trace_) {
                stamps.draw_end = trace_clock_ns();
                frame_trace_->drawn(s, stamps);
            }
            view->push_frame(drawn.data(), ViewPipeline::kWidth * 4);
        }
    }
}

}  // namespace kx::media
