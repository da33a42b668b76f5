#pragma once

#include "core/app_handle.h"

// The gamepad poller: runs on the `gamepads` thread for the life of the process and emits
// `pads` (or `pads_error` once, when the gamepad library cannot be opened).
void gamepad_thread(AppHandle app);
