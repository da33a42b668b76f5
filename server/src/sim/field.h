// The field and its fixed geometry. Metres, origin at the field centre, +y toward the Blue
// alliance wall, angles counter-clockwise from +x.
#pragma once

#include <array>
#include <optional>
#include <string_view>

namespace kx::sim {

inline constexpr double kFieldHalf = 1.83;    // the field is 3.66 m square
inline constexpr double kRobotHalf = 0.23;    // robots are 0.46 m square
inline constexpr double kRobotRadius = 0.25;  // robot-to-robot contact distance / 2
inline constexpr double kPetalRadius = 0.06;
inline constexpr double kGoalRadius = 0.55;    // robot centre within this of the goal point
inline constexpr double kFlowerRadius = 0.40;  // the FLOWER zone at the centre
inline constexpr double kStepSeconds = 1.0 / 120.0;

enum class Alliance { Red, Blue };
enum class Slot { Red1, Red2, Blue1, Blue2 };
inline constexpr std::array<Slot, 4> kSlots = {Slot::Red1, Slot::Red2, Slot::Blue1, Slot::Blue2};

constexpr int index(Slot s) { return static_cast<int>(s); }
constexpr int index(Alliance a) { return static_cast<int>(a); }
constexpr Alliance alliance_of(Slot s) {
    return s == Slot::Red1 || s == Slot::Red2 ? Alliance::Red : Alliance::Blue;
}
std::string_view slot_name(Slot s);
std::optional<Slot> slot_from_name(std::string_view name);
std::string_view alliance_name(Alliance a);

struct Vec {
    double x = 0, y = 0;
};

// Each alliance faces the field from its own wall; this turns "up on the driver's screen" into
// field directions (+1 for Red, whose wall is at -y; -1 for Blue).
constexpr double facing(Alliance a) { return a == Alliance::Red ? 1.0 : -1.0; }

// Where an alliance scores: the middle of the side wall on its drivers' right.
constexpr Vec goal_point(Alliance a) { return {kFieldHalf * facing(a), 0.0}; }
// Where its human player puts returned petals back: in front of its own wall, on the left.
constexpr Vec chute_point(Alliance a) {
    return {-1.2 * facing(a), -(kFieldHalf - 0.28) * facing(a)};
}

struct Pose {
    double x = 0, y = 0, heading = 0;
};
Pose start_pose(Slot s);

}  // namespace kx::sim
