// Starting as root. The web engine's sandbox cannot run for root: the engine then ends the
// process with a message of its own that does not say what to do, so the host checks first and
// says it plainly. Qt's own ways of turning the sandbox off (QTWEBENGINE_DISABLE_SANDBOX set to
// anything, or --no-sandbox among QTWEBENGINE_CHROMIUM_FLAGS, as tests in a root container use)
// let root start it as before: the engine then runs.
#pragma once

#include <optional>
#include <string>

// What to print on standard error when the host must not start, else nothing. The two
// variables are passed as getenv() gives them (null when unset).
std::optional<std::string> refuse_root_start(bool root, const char* disable_sandbox,
                                             const char* chromium_flags);
