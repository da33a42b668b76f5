/*
 * Maps slots and alliances to their names and back, and works out where each robot starts, using
 * one formula for both sides of the field.
 */
#include "sim/field.h"

#include <numbers>

namespace kx::sim {

std::string_view slot_name(Slot s) {
    static constexpr std::array<std::string_view, 4> names = {"Red1", "Red2", "Blue1", "Blue2"};
    return names[index(s)];
}

std::optional<Slot> slot_from_name(std::string_view name) {
    for (Slot s : kSlots)
        if (slot_name(s) == name) return s;
    return std::nullopt;
}

std::string_view alliance_name(Alliance a) { return a == Alliance::Red ? "Red" : "Blue"; }

Pose start_pose(Slot s) {
    // Station 1 stands on its drivers' left, station 2 on their right.
    const Alliance a = alliance_of(s);
    const double f = facing(a);
    const double side = (s == Slot::Red1 || s == Slot::Blue1) ? -1.0 : 1.0;
    // Red1 has f = 1 and side = -1, giving (-0.75, -1.43) facing +y; Blue1 gets (0.75, 1.43)
    // facing -y.
    return {0.75 * side * f, -(kFieldHalf - 0.40) * f,
            f > 0 ? std::numbers::pi / 2 : -std::numbers::pi / 2};
}

}  // namespace kx::sim
