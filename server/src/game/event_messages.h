// The JSON text messages of the `events` channel, both ways.
#pragma once

#include <string>
#include <string_view>

#include "sim/world.h"

namespace kx::game {

// {"type":"state","daziza_allowed":N,"daziza_left":N[,"notice":"..."]}; no notice when empty.
std::string state_message(sim::DazizaCounts counts, const std::string& notice);
// {"type":"cue","cue":"AutoStart"}
std::string cue_message(std::string_view cue);
// {"type":"notice","text":"..."}
std::string notice_message(std::string_view text);

enum class StationRequest { EnterDaziza, Ignored };
// What a station's message asks for; anything that is not a JSON object with a known `type`
// is Ignored.
StationRequest parse_station_message(std::string_view text);

}  // namespace kx::game
