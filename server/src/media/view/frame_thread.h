// The thread that draws every watched station view and pushes the frames into its pipeline: each
// view at its regular rate, and one sooner when its driver changed what the picture shows.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>

#include "game/game_loop.h"
#include "media/view/frame_schedule.h"
#include "media/view/frame_trace.h"
#include "media/view/view_pipeline.h"
#include "service/media_side.h"

namespace kx::media {

// Threads: made and stopped by its owner on one thread; draw_soon() from any thread (the game
// loop's, a connection's); everything else runs on its own thread.
class FrameThread {
public:
    using Views = std::array<std::shared_ptr<ViewPipeline>, 4>;

    // Draws the `views` that exist from `game`'s world and `context`'s match status; `trace`
    // (null for none) follows each frame. The views come and go on the loop thread under
    // `views_mutex`; this thread holds it only to take its own references to them, and draws and
    // pushes without it.
    FrameThread(const Views& views, std::mutex& views_mutex, game::GameLoop& game,
                GameContext& context, FrameTrace* trace);
    ~FrameThread();  // stops
    FrameThread(const FrameThread&) = delete;
    FrameThread& operator=(const FrameThread&) = delete;

    // Draws the station's view now rather than at its next regular frame: its driver changed
    // what the robot does. With `only_with_spare_cpu`, only while the server uses less than
    // kExtraFramesBelowCores and the machine leaves at least kExtraFramesIdleCores idle (a
    // driver steering keeps asking, and each frame is an encode: on a machine already short of
    // CPU, extra frames only make every view late).
    void draw_soon(sim::Slot s, bool only_with_spare_cpu);
    // Ends the thread; a later draw_soon() is harmless.
    void stop();

private:
    void run();

    static constexpr auto kFramePeriod = std::chrono::microseconds(1'000'000 / ViewPipeline::kFps);
    static constexpr auto kMinFrameGap = std::chrono::microseconds(1'000'000 / 60);
    static constexpr double kExtraFramesBelowCores = 0.9;
    static constexpr double kExtraFramesIdleCores = 0.5;

    const Views& views_;
    std::mutex& views_mutex_;
    game::GameLoop& game_;
    GameContext& context_;
    FrameTrace* const trace_;
    std::mutex wake_mutex_;  // guards schedule_
    std::condition_variable wake_;
    FrameSchedule schedule_{kFramePeriod, kMinFrameGap};
    std::atomic<bool> spare_cpu_{false};
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

}  // namespace kx::media
