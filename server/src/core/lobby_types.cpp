/*
 * Finds a station's index by exact comparison, so "red1" in lower case yields nothing.
 */
#include "core/lobby_types.h"

namespace kx {

std::optional<std::size_t> slot_index(std::string_view name) {
    for (std::size_t i = 0; i < kSlotNames.size(); ++i) {
        if (kSlotNames[i] == name) return i;
    }
    return std::nullopt;
}

}  // namespace kx
