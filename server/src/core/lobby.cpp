/*
 * Tracks who holds each station in one fixed array, where an empty user marks an open station. A
 * user holds at most one, because take releases the old station before it fills the new one.
 */
#include "core/lobby.h"

namespace kx {
namespace {

// Every station has a fixed robot and AUTO routine; drivers do not choose them (yet).
struct Fixture {
    const char* robot;
    const char* autonomous;
};
// Matched to kSlotNames by index, so the order counts: the third entry, Glacier, stands at Blue1.
constexpr Fixture kFixtures[] = {
    {"Ember", "Left: sample + park"},
    {"Cinder", "Right: specimen + park"},
    {"Glacier", "Left: sample + park"},
    {"Tide", "Right: specimen + park"},
};

// Removes only the holder; the station's name, robot and routine stay.
void clear(SlotState& slot) {
    slot.user.clear();
    slot.display_name.clear();
    slot.ready = false;
}

}  // namespace

Lobby::Lobby() {
    for (std::size_t i = 0; i < slots_.size(); ++i) {
        slots_[i].name = std::string(kSlotNames[i]);
        slots_[i].robot = kFixtures[i].robot;
        slots_[i].autonomous = kFixtures[i].autonomous;
    }
}

std::optional<std::string> Lobby::take(const std::string& user, const std::string& display_name,
                                       std::size_t index) {
    // at throws std::out_of_range for an index past the last station.
    SlotState& wanted = slots_.at(index);
    if (wanted.user == user) return std::nullopt;
    // Refusing before leave means that a failed move does not cost the user their present station.
    if (!wanted.user.empty()) return wanted.display_name;
    leave(user);
    wanted.user = user;
    wanted.display_name = display_name;
    wanted.ready = false;
    return std::nullopt;
}

void Lobby::leave(const std::string& user) {
    for (auto& slot : slots_) {
        if (slot.user == user) clear(slot);
    }
}

bool Lobby::set_ready(const std::string& user, bool ready) {
    for (auto& slot : slots_) {
        if (slot.user == user) {
            slot.ready = ready;
            return true;
        }
    }
    return false;
}

std::optional<std::size_t> Lobby::slot_of(const std::string& user) const {
    for (std::size_t i = 0; i < slots_.size(); ++i) {
        if (slots_[i].user == user) return i;
    }
    return std::nullopt;
}

}  // namespace kx
