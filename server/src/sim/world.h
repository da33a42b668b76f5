// The match simulation: four robots, the petals, the human players, the FLOWER and DAZIZA, and
// the scores. Pure C++ with no clock of its own: the owner calls step() 120 times a second and
// apply_cue() with the cues of the match timeline.
#pragma once

#include <array>
#include <string>
#include <string_view>
#include <vector>

#include "core/phase.h"
#include "sim/field.h"
#include "sim/input_packet.h"

namespace kx::sim {

inline constexpr int kPetalCount = 12;
inline constexpr int kRobotCapacity = 3;
inline constexpr int kDazizaPerAlliance = 2;
inline constexpr double kDazizaSeconds = 10.0;
inline constexpr double kHumanPlayerSeconds = 1.5;  // between two petals put back
inline constexpr int kAutoPetalPoints = 10;
inline constexpr int kTeleopPetalPoints = 5;
inline constexpr int kFlowerPointsPerSecond = 2;
inline constexpr double kMaxSpeed = 1.6;       // m/s
inline constexpr double kMaxTurn = 4.0;        // rad/s
inline constexpr double kMaxAccel = 8.0;       // m/s^2
inline constexpr double kMaxTurnAccel = 30.0;  // rad/s^2

// What one robot is told to do this step, in field terms.
struct Command {
    double vx = 0, vy = 0, turn = 0;  // fractions of the maximum speed and turn rate
    bool intake = false;
    bool release = false;  // held, not edge: the robot releases on the press
};

// The driver's two gamepads seen from the driver's own wall: gamepad1's left stick translates
// (up = away from the driver), its right stick X turns (right = clockwise); gamepad2's right
// trigger or South runs the intake, its left trigger, East or right bumper releases.
Command command_from_pads(Alliance a, const PadState& gamepad1, const PadState& gamepad2);

struct Robot {
    Pose pose;
    Vec vel;
    double turn_rate = 0;
    int held = 0;
    bool intake = false;
    bool scripted = false;  // last step was driven by the script
    bool release_was_down = false;
};

struct Petal {
    enum class Where { Field, Robot, HumanPlayer };
    Where where = Where::Field;
    Vec pos;
    int owner = 0;  // robot slot index when held, alliance index when with a human player
};

struct DazizaCounts {
    int allowed = 0;  // entries this alliance may make right now (0 or 1)
    int left = 0;     // entries left in this match
};

class World {
public:
    World();

    // Back to the start: robots on their start poses, petals on their marks, scores zero.
    void reset();
    // One cue of the match timeline ("Staged", "AutoStart", ...). Unknown cues change nothing.
    void apply_cue(std::string_view cue);
    // A demo match: the script drives all four robots through AUTO and TELEOP.
    void set_demo(bool on) { demo_ = on; }
    bool demo() const { return demo_; }

    // One fixed step. `drivers` are the stations' commands; whether each is used depends on the
    // phase and on the demo (AUTO and demo robots follow the script instead).
    void step(const std::array<Command, 4>& drivers);

    // A station's command between steps: what needs no physics (the intake running, a release)
    // shows at once, the rest at the next step. Ignored while the station does not drive (outside
    // the moving phases, or while the script drives). True when the robot looks different.
    bool control(Slot s, const Command& c);

    // A station asks for DAZIZA. Returns an empty text when granted, else why not.
    std::string enter_daziza(Slot s);

    Phase phase() const { return phase_; }
    const Robot& robot(Slot s) const { return robots_[index(s)]; }
    const std::array<Petal, kPetalCount>& petals() const { return petals_; }
    int score(Alliance a) const { return score_[index(a)]; }
    int human_player_queue(Alliance a) const;
    DazizaCounts daziza(Alliance a) const;
    bool daziza_active(Alliance a) const { return daziza_timer_[index(a)] > 0; }
    double daziza_time_left(Alliance a) const { return daziza_timer_[index(a)]; }
    bool flower_unlocked() const { return flower_unlocked_; }
    // -1 none, else the alliance index
    int flower_owner() const { return flower_owner_; }
    // A short text for an alliance's drivers while something lasts (DAZIZA active), else empty.
    std::string status_notice(Alliance a) const;

    // Events worth telling every driver since the last call ("Red1 entered DAZIZA", ...).
    std::vector<std::string> take_notices();

private:
    void drive(Slot s, const Command& c);
    bool set_controls(Slot s, const Command& c);
    bool moving() const;
    bool scripted() const;
    void collide_robots();
    void push_petals(const Robot& r);
    void pick_up(Slot s);
    void release(Slot s);
    void run_human_players();
    void run_flower();
    bool scoring() const { return phase_ == Phase::Auto || phase_ == Phase::Teleop; }

    Phase phase_ = Phase::Lobby;
    bool demo_ = false;
    std::array<Robot, 4> robots_{};
    std::array<Petal, kPetalCount> petals_{};
    std::array<int, 2> score_{};
    std::array<int, 2> daziza_left_{};
    std::array<double, 2> daziza_timer_{};
    std::array<double, 2> human_timer_{};
    bool flower_unlocked_ = false;
    int flower_owner_ = -1;
    double flower_clock_ = 0;
    std::vector<std::string> notices_;
};

}  // namespace kx::sim
