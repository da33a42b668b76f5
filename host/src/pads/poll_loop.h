#pragma once

#include <chrono>
#include <functional>
#include <stop_token>
#include <string>

#include "core/app_handle.h"
#include "pads/gamepad_source.h"
#include "pads/pad_snapshot.h"

// Pause after every cycle: about 120 cycles a second once the cycle's work is added.
inline constexpr std::chrono::nanoseconds kCyclePause{8'333'000};

// Drains the source, builds the sorted list and emits `pads` when the gate says so, then
// pauses; until `stop` is asked. `before_cycle` runs on this thread ahead of every drain (a
// test build drives virtual pads from it); `stop` ends the loop between cycles.
void poll_loop(AppHandle app, GamepadSource& source, const std::function<void()>& before_cycle = {},
               std::stop_token stop = {});

// One cycle's list: a record per connected gamepad, sorted by id.
PadList build_list(const GamepadSource& source);

// What the poller does when the gamepad library cannot be opened: one line on standard error
// and one `pads_error` event carrying the library's error text as a JSON string.
void report_open_failure(const AppHandle& app, const std::string& error);
