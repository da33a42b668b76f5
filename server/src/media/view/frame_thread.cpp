/*
 * Draws the station views on a thread of its own. Each pass waits until the schedule has a view
 * due, takes one snapshot of the game, draws it for each due view and pushes the picture into that
 * view's pipeline. views_mutex_ and wake_mutex_ are held one after the other, never together.
 * draw_soon() and stop() change what the wait depends on and then notify it.
 */
#include "media/view/frame_thread.h"

#include <pthread.h>

#include <cctype>
#include <string>
#include <vector>

#include "process/cpu_meter.h"
#include "render/field_renderer.h"

namespace kx::media {
namespace {

std::string upper(std::string_view s) {
    std::string out(s);
    for (char& c : out) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return out;
}

}  // namespace

FrameThread::FrameThread(const Views& views, std::mutex& views_mutex, game::GameLoop& game,
                         GameContext& context, FrameTrace* trace)
    : views_(views), views_mutex_(views_mutex), game_(game), context_(context), trace_(trace) {
    // Started in the body, once the members run() uses are initialised.
    thread_ = std::thread([this] {
        pthread_setname_np(pthread_self(), "kx-frames");
        run();
    });
}

FrameThread::~FrameThread() { stop(); }

void FrameThread::stop() {
    {
        // stop_ is atomic, yet it is set under the lock: otherwise run() could test it, miss the
        // notification and sleep until its time ran out.
        std::lock_guard lock(wake_mutex_);
        stop_ = true;
    }
    wake_.notify_one();
    // The destructor calls stop() again after an explicit stop(), and then finds nothing left to
    // join.
    if (thread_.joinable()) thread_.join();
}

void FrameThread::draw_soon(sim::Slot s, bool only_with_spare_cpu) {
    // The flag is false until run() first measures, and a request refused here is not remembered:
    // the change shows at the next regular frame.
    if (only_with_spare_cpu && !spare_cpu_.load()) return;
    {
        std::lock_guard lock(wake_mutex_);
        schedule_.soon(sim::index(s));
    }
    wake_.notify_one();
}

void FrameThread::run() {
    using clock = FrameSchedule::Clock;
    std::array<std::unique_ptr<render::FieldRenderer>, 4> renderers;
    std::array<std::vector<unsigned char>, 4> drawing;
    process::CpuMeter cpu;
    while (!stop_) {
        const double cores = cpu.cores();
        spare_cpu_ = process::has_spare_cpu(cores, cpu.idle_cores(), kExtraFramesBelowCores,
                                            kExtraFramesIdleCores);
        std::array<bool, 4> shown{};
        {
            std::lock_guard lock(views_mutex_);
            for (std::size_t i = 0; i < shown.size(); ++i) shown[i] = views_[i] && views_[i]->ok();
        }
        std::vector<std::size_t> due;
        std::array<bool, 4> early{};
        {
            std::unique_lock lock(wake_mutex_);
            // Views come and go on the loop thread: look again at least every period. A request
            // for a view moves its time forward, so the wait is worked out again after each.
            const auto latest = clock::now() + kFramePeriod;
            while (!stop_) {
                // With nothing shown next_due() is the largest time point, so `latest` bounds the
                // wait. A view drawn at 0 ms and asked for at 5 ms is due at about 16.7 ms, the
                // minimum gap.
                const auto at = std::min(schedule_.next_due(shown), latest);
                if (clock::now() >= at) break;
                wake_.wait_until(lock, at);
            }
            due = schedule_.take_due(clock::now(), shown);
            for (std::size_t v : due) early[v] = schedule_.early(v);
        }
        if (due.empty()) continue;

        // Drawn and pushed without the views' lock, so the loop thread never waits behind cairo:
        // a view dropped meanwhile takes this last frame and is torn down once let go.
        Views held;
        {
            std::lock_guard lock(views_mutex_);
            for (std::size_t v : due) held[v] = views_[v];
        }
        const std::int64_t tick_ns = trace_ ? game::trace_clock_ns() : 0;
        std::array<std::uint16_t, 4> inputs{};
        const sim::World world = game_.snapshot(&inputs);
        const MatchStatus status = context_.match();
        render::Overlay overlay;
        overlay.phase = upper(phase_name(status.phase));
        overlay.time_left_ms = static_cast<long>(status.time_left);
        overlay.clock = status.phase == Phase::Countdown || status.phase == Phase::Auto ||
                        status.phase == Phase::Transition || status.phase == Phase::Teleop;
        overlay.demo = status.demo;
        for (std::size_t v : due) {
            const sim::Slot s = sim::kSlots[v];
            const auto& view = held[v];
            // The view may have gone or failed since `shown` was read.
            if (!view || !view->ok()) continue;
            auto& r = renderers[v];
            if (!r) r = std::make_unique<render::FieldRenderer>(s);
            // One drawing buffer per view: the renderer then only redraws what moves.
            auto& drawn = drawing[v];
            // Allocates only the first time; later frames keep the previous picture, which the
            // renderer builds on.
            drawn.resize(std::size_t{ViewPipeline::kWidth} * ViewPipeline::kHeight * 4);
            DrawStamps stamps{tick_ns, trace_ ? game::trace_clock_ns() : 0, 0, inputs[v], early[v]};
            r->draw(world, overlay, drawn.data(), ViewPipeline::kWidth * 4);
            if (trace_) {
                stamps.draw_end = game::trace_clock_ns();
                // Must precede push_frame(), whose hook copies the slot's latest stamps.
                trace_->drawn(s, stamps);
            }
            view->push_frame(drawn.data(), ViewPipeline::kWidth * 4);
        }
    }
}

}  // namespace kx::media
