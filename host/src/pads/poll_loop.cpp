/*
 * Runs the polling cycle on the calling thread: drain events, take a snapshot of each pad, and
 * emit the list as JSON when the gate allows it. The gate lives as long as the loop and is handed
 * each list that was emitted.
 */
#include "pads/poll_loop.h"

#include <cstdio>
#include <thread>
#include <utility>

#include "pads/device_snapshot.h"
#include "pads/emission_gate.h"
#include "pads/pad_json.h"

#ifdef __linux__
#include <sys/prctl.h>
#endif

PadList build_list(const GamepadSource& source) {
    PadList list;
    for (const auto& pad : source.connected()) list.push_back(snapshot(pad.id, *pad.view));
    sort_by_id(list);
    return list;
}

void poll_loop(AppHandle app, GamepadSource& source, const std::function<void()>& before_cycle,
               std::stop_token stop) {
#ifdef __linux__
    // The default 50 us timer slack would stretch every pause; input latency is the pause.
    prctl(PR_SET_TIMERSLACK, 1UL, 0UL, 0UL, 0UL);
#endif
    using Clock = EmissionGate::Clock;
    EmissionGate gate(Clock::now());
    while (!stop.stop_requested()) {
        if (before_cycle) before_cycle();
        // Draining everything first makes the list show the state after all waiting events.
        while (source.next_event()) {
        }
        PadList list = build_list(source);
        if (gate.should_emit(list, Clock::now())) {
            app.emit("pads", to_json(list));  // a failed emission still counts as emitted
            // The list may be moved only here, after to_json has read it.
            gate.emitted(std::move(list), Clock::now());
        }
        std::this_thread::sleep_for(kCyclePause);
    }
}

void report_open_failure(const AppHandle& app, const std::string& error) {
    std::fprintf(stderr, "gamepad library initialisation failed: %s\n", error.c_str());
    app.emit("pads_error", json_string(error));  // a failed emission is ignored
}
