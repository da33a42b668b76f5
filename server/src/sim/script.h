// The scripted robot: what a robot does in AUTO and in the demo match. Collect two petals,
// score them in the alliance's goal, and in the endgame send station 2 to hold the FLOWER.
#pragma once

#include "sim/world.h"

namespace kx::sim {

Command scripted_command(const World& w, Slot s);

}  // namespace kx::sim
