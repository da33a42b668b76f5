// Prints the latency from a change of a virtual gamepad to the `pads` emission that carries
// it, and the poller thread's CPU use while two pads sit idle.
//
// A change is given a moment T, spread at random over the poll cycle. The poller's per-cycle
// hook applies it to the SDL virtual pad at the first cycle start at or after T, just before
// the drain, which is where a real device's pending report would be taken in. So the latency
// measured is T to the emission: the wait for the next cycle plus the cycle's work.
//
// Usage: kx_bench_pads [changes=1200] [idle_seconds=10]

#include <time.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "pads/poll_loop.h"
#include "pads/sdl_gamepad_source.h"
#include "pads/virtual/pads_thread_tasks.h"
#include "pads/virtual/virtual_pad.h"

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

struct Emissions {
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<std::pair<Clock::time_point, std::string>> all;

    AppHandle handle() {
        return AppHandle(std::make_shared<const AppHandle::EmitFn>(
            [this](std::string_view, std::string payload) {
                const auto at = Clock::now();
                {
                    std::lock_guard lock(mutex);
                    all.emplace_back(at, std::move(payload));
                }
                changed.notify_all();
                return true;
            }));
    }
};

double thread_cpu_seconds() {
    timespec ts{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

double ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

double percentile(std::vector<double> v, double p) {
    std::sort(v.begin(), v.end());
    const auto i = static_cast<std::size_t>(p * static_cast<double>(v.size() - 1) + 0.5);
    return v[i];
}

}  // namespace

int main(int argc, char** argv) {
    const int changes = argc > 1 ? std::atoi(argv[1]) : 1200;
    const int idle_seconds = argc > 2 ? std::atoi(argv[2]) : 10;

    Emissions emissions;
    PadsThreadTasks tasks;
    std::vector<std::unique_ptr<VirtualPad>> pads;

    // A pending change: applied by the hook at the first cycle start at or after `due`.
    std::mutex change_mutex;
    bool change_pending = false;
    Clock::time_point change_due;
    Clock::time_point change_applied;
    std::int16_t change_value = 0;
    std::atomic<long> cycles{0};

    std::promise<std::string> opened;
    std::jthread poller([&](std::stop_token stop) {
        auto source = SdlGamepadSource::open();
        opened.set_value(source.error);
        if (!source.source) return;
        poll_loop(
            emissions.handle(), *source.source,
            [&] {
                cycles.fetch_add(1, std::memory_order_relaxed);
                tasks.run_pending();
                std::lock_guard lock(change_mutex);
                const auto now = Clock::now();
                if (change_pending && now >= change_due) {
                    pads.front()->set_axis(SDL_CONTROLLER_AXIS_LEFTX, change_value);
                    change_pending = false;
                    change_applied = now;
                }
            },
            stop);
        pads.clear();
    });
    if (const std::string error = opened.get_future().get(); !error.empty()) {
        std::fprintf(stderr, "cannot open the gamepad source: %s\n", error.c_str());
        return 1;
    }

    tasks.call([&] {
        pads.push_back(std::make_unique<VirtualPad>(VirtualPadLayout{.name = "Bench Pad 1"}));
        pads.push_back(std::make_unique<VirtualPad>(VirtualPadLayout{.name = "Bench Pad 2"}));
    });
    std::this_thread::sleep_for(200ms);

    // Latency: alternate the left stick between two far-apart positions.
    std::mt19937 random(12345);
    // The moment of a change, counted from just after the previous emission, is drawn from a
    // span of several cycles so that its phase within the cycle is close to uniform, as for a
    // driver pressing at arbitrary times. (A span of about 1.5 cycles would over-weight the late
    // part of the cycle.)
    std::uniform_int_distribution<int> offset_us(0, 50'000);
    std::vector<double> latencies, waits, works;
    latencies.reserve(static_cast<std::size_t>(changes));
    for (int i = 0; i < changes; ++i) {
        const std::int16_t value = i % 2 == 0 ? 20000 : 8000;
        // The payload carries lx; find the emission whose lx is the new value's.
        const std::string marker = i % 2 == 0 ? "\"lx\":0.5" : "\"lx\":0.1";
        std::size_t seen;
        Clock::time_point due;
        {
            std::lock_guard lock(emissions.mutex);
            seen = emissions.all.size();
        }
        {
            std::lock_guard lock(change_mutex);
            due = Clock::now() + std::chrono::microseconds(offset_us(random));
            change_due = due;
            change_value = value;
            change_pending = true;
        }
        std::unique_lock lock(emissions.mutex);
        Clock::time_point at{};
        const bool ok = emissions.changed.wait_for(lock, 2s, [&] {
            for (std::size_t k = seen; k < emissions.all.size(); ++k) {
                if (emissions.all[k].second.find(marker) != std::string::npos) {
                    at = emissions.all[k].first;
                    return true;
                }
            }
            return false;
        });
        if (!ok) {
            std::fprintf(stderr, "change %d never reached an emission\n", i);
            return 1;
        }
        latencies.push_back(ms(at - due));
        std::lock_guard change_lock(change_mutex);
        waits.push_back(ms(change_applied - due));
        works.push_back(ms(at - change_applied));
    }

    // Idle: two pads, nothing changes; only heartbeats go out.
    std::this_thread::sleep_for(300ms);
    std::size_t idle_from;
    {
        std::lock_guard lock(emissions.mutex);
        idle_from = emissions.all.size();
    }
    const long cycles0 = cycles.load();
    const auto [cpu0, wall0] =
        tasks.call([] { return std::pair(thread_cpu_seconds(), Clock::now()); });
    std::this_thread::sleep_for(std::chrono::seconds(idle_seconds));
    const auto [cpu1, wall1] =
        tasks.call([] { return std::pair(thread_cpu_seconds(), Clock::now()); });
    const long idle_cycles = cycles.load() - cycles0;
    std::size_t idle_emissions;
    {
        std::lock_guard lock(emissions.mutex);
        idle_emissions = emissions.all.size() - idle_from;
    }
    const double idle_wall = std::chrono::duration<double>(wall1 - wall0).count();
    const double idle_cpu_percent = 100.0 * (cpu1 - cpu0) / idle_wall;

    tasks.call([&] { pads.clear(); });
    poller.request_stop();
    poller.join();

    double sum = 0;
    for (const double l : latencies) sum += l;
    std::printf("pads poller, %d changes of a virtual pad (2 pads attached)\n", changes);
    std::printf(
        "  change to emission: median %.2f ms, p99 %.2f ms, mean %.2f ms, max %.2f ms"
        "   (targets: median <= 5, p99 <= 9)\n",
        percentile(latencies, 0.5), percentile(latencies, 0.99),
        sum / static_cast<double>(latencies.size()), percentile(latencies, 1.0));
    std::printf(
        "    of which wait for the next cycle: median %.2f ms, p99 %.2f ms;"
        " cycle work to emission: median %.3f ms, p99 %.3f ms\n",
        percentile(waits, 0.5), percentile(waits, 0.99), percentile(works, 0.5),
        percentile(works, 0.99));
    std::printf(
        "  idle, 2 pads, %.1f s: poller thread CPU %.3f %% of one core, %zu heartbeats"
        "   (target: <= 1 %%)\n",
        idle_wall, idle_cpu_percent, idle_emissions);
    std::printf("  cycle period while idle: %.3f ms (%.1f cycles/s; the pause alone is 8.333 ms)\n",
                1000.0 * idle_wall / static_cast<double>(idle_cycles),
                static_cast<double>(idle_cycles) / idle_wall);
    // The pause sets the pace, so a busy machine (late wake-ups) shows in the wait above.
    double load[1] = {0};
    if (getloadavg(load, 1) == 1) {
        std::printf("  machine load average (1 min) at the end: %.2f\n", load[0]);
    }
    return 0;
}
