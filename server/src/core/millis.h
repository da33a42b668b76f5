// Time as the plain parts of the server see it: milliseconds on a clock the caller chooses
// (the steady clock in the server, a counter in tests).
#pragma once

#include <cstdint>

namespace kx {

using Millis = std::int64_t;

}  // namespace kx
