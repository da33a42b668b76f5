/*
 * Gives each phase its lower-case name. The switch has no default, so compilers can warn about an
 * unnamed new phase; the final return covers values outside the enum.
 */
#include "core/phase.h"

namespace kx {

std::string_view phase_name(Phase phase) {
    switch (phase) {
        case Phase::Lobby:
            return "lobby";
        case Phase::Countdown:
            return "countdown";
        case Phase::Auto:
            return "auto";
        case Phase::Transition:
            return "transition";
        case Phase::Teleop:
            return "teleop";
        case Phase::Over:
            return "over";
        case Phase::Settled:
            return "settled";
    }
    return "lobby";
}

}  // namespace kx
