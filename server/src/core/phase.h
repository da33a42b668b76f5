// The phases of a match, as the match clock moves through them and the simulation follows them.
#pragma once

#include <string_view>

namespace kx {

enum class Phase { Lobby, Countdown, Auto, Transition, Teleop, Over, Settled };

// "lobby", "countdown", "auto", "transition", "teleop", "over", "settled".
std::string_view phase_name(Phase phase);

}  // namespace kx
