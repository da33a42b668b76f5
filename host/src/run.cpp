#include "run.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <optional>

#include "core/app_context.h"
#include "core/commands.h"
#include "core/root_start.h"
#include "core/startup_marks.h"
#include "core/threads.h"
#include "pads/gamepad_thread.h"
#include "shell/shell.h"

namespace {

constexpr std::size_t kContextStack = 8 * 1024 * 1024;
constexpr std::size_t kGamepadsStack = 2 * 1024 * 1024;
constexpr int kFatalStatus = 101;

[[noreturn]] void fatal(const char* what, const std::string& detail) {
    std::fprintf(stderr, "%s: %s\n", what, detail.c_str());
    // Nothing to tidy, and the toolkit may be half built: leave without running destructors.
    std::_Exit(kFatalStatus);
}

[[noreturn]] void shell_failed(const std::string& description) {
    fatal("error while running KESTRIX Driver Station", description);
}

// Starts the gamepads thread, which `gamepads` stops and joins once the window has closed.
std::optional<std::string> setup(ShellApp& app, StoppableThread& gamepads) {
    AppHandle handle = app.handle();
    if (std::error_code ec =
            gamepads.start("gamepads", kGamepadsStack,
                           [handle](std::stop_token stop) { gamepad_thread(handle, stop); }))
        return ec.message();
    app.set_window_title(kMainWindow.label, kMainWindow.title);  // a failure changes nothing
    return std::nullopt;
}

}  // namespace

void run() {
    startup_mark("run");
    if (const auto refusal =
            refuse_root_start(geteuid() == 0, std::getenv("QTWEBENGINE_DISABLE_SANDBOX"),
                              std::getenv("QTWEBENGINE_CHROMIUM_FLAGS")))
        fatal("error while running KESTRIX Driver Station", *refusal);
    std::optional<AppContext> context;
    bool failed = false;
    std::error_code ec = run_on_thread_with_stack(kContextStack, "context", [&] {
        try {
            context = build_app_context();
        } catch (...) {
            failed = true;
        }
    });
    if (ec) fatal("unable to create thread with 8MiB stack", ec.message());
    if (failed || !context) {
        std::fprintf(stderr, "the generated application context failed during its creation\n");
        std::_Exit(kFatalStatus);
    }

    startup_mark("context");
    StoppableThread gamepads;
    ShellResult result = run_shell(
        *context, handle_command, [&](ShellApp& app) { return setup(app, gamepads); },
        shell_failed);
    // The page's bridge is gone by now: the poller's last emissions go nowhere.
    gamepads.stop();
    if (result.error) shell_failed(*result.error);
    std::exit(result.exit_status);
}
