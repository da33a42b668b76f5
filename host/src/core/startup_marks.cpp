/*
 * Prints wall-clock marks to standard error when the environment asks for them.
 */
#include "core/startup_marks.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>

void startup_mark(std::string_view name) {
    // Looked up at the first mark only; setting the variable later changes nothing.
    static const bool enabled = std::getenv("KX_STARTUP_TRACE") != nullptr;
    if (!enabled) return;
    using namespace std::chrono;
    const double ms = duration<double, std::milli>(system_clock::now().time_since_epoch()).count();
    std::fprintf(stderr, "kx-startup %.*s %.3f\n", int(name.size()), name.data(), ms);
}
