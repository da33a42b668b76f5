/*
 * Runs the poller from start to finish: a source that fails to open is reported and ends the
 * thread, otherwise mapping problems are reported once and polling lasts until stop is asked.
 */
#include "pads/gamepad_thread.h"

#include "pads/poll_loop.h"
#include "pads/sdl_gamepad_source.h"
#include "pads/user_mappings.h"

void gamepad_thread(AppHandle app, std::stop_token stop) {
    auto opened = SdlGamepadSource::open();
    if (!opened.source) {
        report_open_failure(app, opened.error);
        return;
    }
    report_mapping_problems(opened.mapping_problems);
    poll_loop(app, *opened.source, {}, stop);
}
