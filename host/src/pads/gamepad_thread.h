#pragma once

#include <stop_token>

#include "core/app_handle.h"

// The gamepad poller: runs on the `gamepads` thread until `stop` is asked and emits `pads` (or
// `pads_error` once, when the gamepad library cannot be opened).
void gamepad_thread(AppHandle app, std::stop_token stop);
