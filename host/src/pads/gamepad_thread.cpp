#include "pads/gamepad_thread.h"

#include <cstdio>

#include "pads/pad_json.h"
#include "pads/poll_loop.h"
#include "pads/sdl_gamepad_source.h"

void report_open_failure(const AppHandle& app, const std::string& error) {
    std::fprintf(stderr, "gamepad library initialisation failed: %s\n", error.c_str());
    app.emit("pads_error", json_string(error));
}

void gamepad_thread(AppHandle app) {
    auto opened = SdlGamepadSource::open();
    if (!opened.source) {
        report_open_failure(app, opened.error);
        return;
    }
    poll_loop(app, *opened.source);
}
