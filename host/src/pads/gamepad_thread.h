#pragma once

#include <string>

#include "core/app_handle.h"

// The gamepad poller: runs on the `gamepads` thread for the life of the process and emits
// `pads` (or `pads_error` once, when the gamepad library cannot be opened).
void gamepad_thread(AppHandle app);

// What the poller does when the gamepad library cannot be opened: one line on standard error
// and one `pads_error` event carrying the library's error text as a JSON string.
void report_open_failure(const AppHandle& app, const std::string& error);
