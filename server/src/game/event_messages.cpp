/*
 * Builds the outgoing messages as compact JSON and reduces an incoming one to a request, with no
 * state kept between calls.
 */
#include "game/event_messages.h"

#include <nlohmann/json.hpp>

namespace kx::game {

std::string state_message(sim::DazizaCounts counts, const std::string& notice) {
    // ordered_json writes the keys in the order they are added, so "type" comes first.
    nlohmann::ordered_json j;
    j["type"] = "state";
    j["daziza_allowed"] = counts.allowed;
    j["daziza_left"] = counts.left;
    if (!notice.empty()) j["notice"] = notice;
    return j.dump();
}

std::string cue_message(std::string_view cue) {
    nlohmann::ordered_json j;
    j["type"] = "cue";
    j["cue"] = cue;
    return j.dump();
}

std::string notice_message(std::string_view text) {
    nlohmann::ordered_json j;
    j["type"] = "notice";
    j["text"] = text;
    return j.dump();
}

StationRequest parse_station_message(std::string_view text) {
    // With false as the last argument, malformed text gives a discarded value instead of an
    // exception, so a bad message ends as Ignored.
    const auto j = nlohmann::json::parse(text, nullptr, false);
    if (j.is_discarded() || !j.is_object()) return StationRequest::Ignored;
    const auto type = j.find("type");
    if (type == j.end() || !type->is_string()) return StationRequest::Ignored;
    if (*type == "enter_daziza") return StationRequest::EnterDaziza;
    return StationRequest::Ignored;
}

}  // namespace kx::game
