#include "pads/gamepad_thread.h"

// Placeholder until the SDL poller lands: no gamepads, no events.
void gamepad_thread(AppHandle) {}
