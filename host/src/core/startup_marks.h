#pragma once

#include <string_view>

// Start-up marks for the start-up benchmark. With KX_STARTUP_TRACE set in the environment,
// each mark writes one line "kx-startup <name> <ms since the Unix epoch>" to standard error, so
// the marks line up with another process's clock and with the page's own timeline. Without
// it, marks cost a branch and the host writes nothing.
void startup_mark(std::string_view name);
