// Plain records describing the four stations, shared by the lobby and the media side.
#pragma once

#include <array>
#include <optional>
#include <string>
#include <string_view>

namespace kx {

inline constexpr std::array<std::string_view, 4> kSlotNames = {"Red1", "Red2", "Blue1", "Blue2"};

// Index into kSlotNames, or nothing for an unknown name.
std::optional<std::size_t> slot_index(std::string_view name);

struct SlotState {
    std::string name;          // "Red1" ...
    std::string user;          // empty when open
    std::string display_name;  // empty when open
    bool ready = false;
    std::string robot;       // the robot standing at this station
    std::string autonomous;  // the AUTO routine it runs (JSON field `auto`)
};

using LobbySnapshot = std::array<SlotState, 4>;

}  // namespace kx
