/*
 * Advances the match in fixed time steps and turns what happens on the field into scores and
 * notices. step() chooses a command for each robot, moves it, separates overlapping robots, lets
 * intakes collect and bodies push petals, then runs the human players, the FLOWER and the DAZIZA
 * timers. Cues set the phase, which decides whether robots may move and whether the script or the
 * drivers control them. Petals are entries of a fixed array that change place and owner, so a
 * robot's held count must change together with the petals marked as carried by it.
 */
#include "sim/world.h"

#include <algorithm>
#include <cmath>
#include <numbers>
#include <utility>

#include "sim/script.h"

namespace kx::sim {
namespace {

// Petal marks for the Red half; the Blue half is the same turned half a turn about the centre.
constexpr std::array<Vec, kPetalCount / 2> kRedMarks = {Vec{-1.25, -0.55}, Vec{-0.45, -0.70},
                                                        Vec{0.45, -0.70},  Vec{1.25, -0.55},
                                                        Vec{-0.85, -0.15}, Vec{0.85, -0.15}};

double clampd(double v, double lo, double hi) { return std::min(std::max(v, lo), hi); }
double wrap(double a) { return std::remainder(a, 2 * std::numbers::pi); }
double dist(Vec a, Vec b) { return std::hypot(a.x - b.x, a.y - b.y); }

// Moves `v` toward `target` by at most `step`.
double approach(double v, double target, double step) {
    // Lands on the target instead of passing it: from 0.9 toward 1.0 with step 0.25 the change is
    // 0.1.
    return v + clampd(target - v, -step, step);
}

}  // namespace

// Stick directions are as the driver sees them, so facing() flips both axes for Blue: stick up (ly
// = 1) gives vy = -1, away from the Blue wall. Turn is negated because pushing the stick right
// means clockwise, while headings grow counter-clockwise.
Command command_from_pads(Alliance a, const PadState& g1, const PadState& g2) {
    const double f = facing(a);
    Command c;
    c.vx = clampd(g1.lx, -1, 1) * f;
    c.vy = clampd(g1.ly, -1, 1) * f;
    c.turn = -clampd(g1.rx, -1, 1);
    c.intake = g2.rt > 0.5f || g2.pressed(kSouth);
    c.release = g2.lt > 0.5f || g2.pressed(kEast) || g2.pressed(kRightBumper);
    return c;
}

World::World() { reset(); }

// Leaves phase_, demo_ and the queued notices alone; a caller that needs another phase sets it
// afterwards.
void World::reset() {
    for (Slot s : kSlots) {
        robots_[index(s)] = Robot{};
        robots_[index(s)].pose = start_pose(s);
    }
    for (int i = 0; i < kPetalCount / 2; ++i) {
        const Vec m = kRedMarks[i];
        petals_[i] = Petal{Petal::Where::Field, m, 0};
        petals_[i + kPetalCount / 2] = Petal{Petal::Where::Field, Vec{-m.x, -m.y}, 0};
    }
    score_ = {};
    daziza_left_ = {kDazizaPerAlliance, kDazizaPerAlliance};
    daziza_timer_ = {};
    human_timer_ = {};
    flower_unlocked_ = false;
    flower_owner_ = -1;
    flower_clock_ = 0;
}

// An unknown cue changes nothing. "Staged" keeps demo_ while "Reset" clears it, and
// "EndgameUnlocked" leaves the phase as it is. "MatchEnd" zeroes the DAZIZA timers directly, so
// step() posts no "DAZIZA over" notice for them.
void World::apply_cue(std::string_view cue) {
    if (cue == "Staged") {
        reset();
        phase_ = Phase::Lobby;
    } else if (cue == "CountdownStart") {
        phase_ = Phase::Countdown;
    } else if (cue == "AutoStart") {
        phase_ = Phase::Auto;
    } else if (cue == "AutoEnd") {
        phase_ = Phase::Transition;
    } else if (cue == "TeleopStart") {
        phase_ = Phase::Teleop;
    } else if (cue == "EndgameUnlocked") {
        flower_unlocked_ = true;
        notices_.push_back("FLOWER unlocked: hold the centre to own it");
    } else if (cue == "MatchEnd") {
        phase_ = Phase::Over;
        daziza_timer_ = {};
    } else if (cue == "Settled") {
        phase_ = Phase::Settled;
    } else if (cue == "Reset") {
        reset();
        phase_ = Phase::Lobby;
        demo_ = false;
    }
}

int World::human_player_queue(Alliance a) const {
    return static_cast<int>(std::count_if(petals_.begin(), petals_.end(), [&](const Petal& p) {
        return p.where == Petal::Where::HumanPlayer && p.owner == index(a);
    }));
}

DazizaCounts World::daziza(Alliance a) const {
    const int left = daziza_left_[index(a)];
    // The same three conditions as in enter_daziza(); keep them in step, or the count shown will
    // disagree with what is accepted.
    const bool now = phase_ == Phase::Teleop && left > 0 && !daziza_active(a);
    return {now ? 1 : 0, left};
}

std::string World::status_notice(Alliance a) const {
    if (daziza_active(a)) return "DAZIZA active \u2014 double points";
    return {};
}

// Returns an empty string on success and otherwise the reason for refusal. All the checks come
// before the decrement, so a refused request costs no entry.
std::string World::enter_daziza(Slot s) {
    const Alliance a = alliance_of(s);
    if (phase_ != Phase::Teleop) return "DAZIZA opens in TELEOP";
    if (daziza_left_[index(a)] <= 0) return "No DAZIZA entries left";
    if (daziza_active(a)) return "DAZIZA already active";
    --daziza_left_[index(a)];
    daziza_timer_[index(a)] = kDazizaSeconds;
    notices_.push_back(std::string(slot_name(s)) + " entered DAZIZA");
    return {};
}

// Swapping in an empty list means each notice is handed out once.
std::vector<std::string> World::take_notices() { return std::exchange(notices_, {}); }

bool World::moving() const {
    return phase_ == Phase::Lobby || phase_ == Phase::Auto || phase_ == Phase::Teleop;
}

bool World::scripted() const { return phase_ == Phase::Auto || (demo_ && phase_ == Phase::Teleop); }

// Applies intake and release without moving the robot or waiting for step(). False means either
// that drivers have no control now or that nothing visible changed. The following step() may pass
// the same button state again; release_was_down keeps that from counting as a second press.
bool World::control(Slot s, const Command& c) {
    if (!moving() || scripted()) return false;
    return set_controls(s, c);
}

void World::step(const std::array<Command, 4>& drivers) {
    const bool moving = this->moving();
    for (Slot s : kSlots) {
        Robot& r = robots_[index(s)];
        const bool script = scripted();
        r.scripted = script;
        Command c;
        // Robots earlier in kSlots have already moved in this step, so the script for a later slot
        // sees their new positions. When movement is not allowed, the default command still goes
        // through drive().
        if (moving) c = script ? scripted_command(*this, s) : drivers[index(s)];
        drive(s, c);
    }
    collide_robots();
    for (Slot s : kSlots) {
        // Collecting comes before pushing. A petal 0.20 ahead and 0.22 to the side is within the
        // intake, but push_petals() would shift it to 0.29 sideways, out of the intake's reach.
        pick_up(s);
        push_petals(robots_[index(s)]);
    }
    for (Petal& p : petals_) {
        if (p.where != Petal::Where::Field) continue;
        // Pushing can carry a petal through a wall. Bringing it back may leave it under the robot,
        // to be pushed again in the next step.
        p.pos.x = clampd(p.pos.x, -kFieldHalf + kPetalRadius, kFieldHalf - kPetalRadius);
        p.pos.y = clampd(p.pos.y, -kFieldHalf + kPetalRadius, kFieldHalf - kPetalRadius);
    }
    run_human_players();
    run_flower();
    for (int a = 0; a < 2; ++a) {
        if (daziza_timer_[a] <= 0) continue;
        daziza_timer_[a] -= kStepSeconds;
        if (daziza_timer_[a] <= 0) {
            // Stopping at exactly 0 makes the test above skip this alliance from then on, so the
            // notice is posted once.
            daziza_timer_[a] = 0;
            notices_.push_back(std::string(alliance_name(static_cast<Alliance>(a))) +
                               " DAZIZA over");
        }
    }
}

void World::drive(Slot s, const Command& c) {
    Robot& r = robots_[index(s)];
    const double boost = daziza_active(alliance_of(s)) ? 1.3 : 1.0;
    double vx = clampd(c.vx, -1, 1), vy = clampd(c.vy, -1, 1);
    const double n = std::hypot(vx, vy);
    if (n > 1) vx /= n, vy /= n;  // a diagonal is no faster than straight
    const double dv = kMaxAccel * kStepSeconds;
    // The boost raises the speed aimed for, not the acceleration, so a robot gains and loses the
    // extra speed over several steps.
    r.vel.x = approach(r.vel.x, vx * kMaxSpeed * boost, dv);
    r.vel.y = approach(r.vel.y, vy * kMaxSpeed * boost, dv);
    r.turn_rate =
        approach(r.turn_rate, clampd(c.turn, -1, 1) * kMaxTurn, kMaxTurnAccel * kStepSeconds);
    r.pose.x += r.vel.x * kStepSeconds;
    r.pose.y += r.vel.y * kStepSeconds;
    r.pose.heading = wrap(r.pose.heading + r.turn_rate * kStepSeconds);

    // Walls: the rotated square's extent along each axis.
    const double ext =
        kRobotHalf * (std::abs(std::cos(r.pose.heading)) + std::abs(std::sin(r.pose.heading)));
    // At heading 0 the extent is 0.23 and the limit 1.60; turned by 45 degrees they are about
    // 0.325 and 1.505. Turning beside a wall therefore moves the robot inward. Only the velocity
    // across the wall is zeroed, so it can still slide along it.
    const double lim = kFieldHalf - ext;
    if (r.pose.x < -lim || r.pose.x > lim) r.pose.x = clampd(r.pose.x, -lim, lim), r.vel.x = 0;
    if (r.pose.y < -lim || r.pose.y > lim) r.pose.y = clampd(r.pose.y, -lim, lim), r.vel.y = 0;

    // Done after the move, so a release is judged, and a petal set down, at the new pose.
    set_controls(s, c);
}

// Release acts on the press, not on the button being held: a second release needs a command with
// it up in between. The result tells whether the intake state or the number of held petals
// changed.
bool World::set_controls(Slot s, const Command& c) {
    Robot& r = robots_[index(s)];
    const bool was_running = r.intake;
    const int held = r.held;
    r.intake = c.intake;
    if (c.release && !r.release_was_down) release(s);
    r.release_was_down = c.release;
    return r.intake != was_running || r.held != held;
}

void World::collide_robots() {
    // Robots touch as circles; each gives way by half the overlap and loses the closing speed.
    for (int i = 0; i < 4; ++i) {
        for (int j = i + 1; j < 4; ++j) {
            Robot& a = robots_[i];
            Robot& b = robots_[j];
            double dx = b.pose.x - a.pose.x, dy = b.pose.y - a.pose.y;
            double d = std::hypot(dx, dy);
            const double min = 2 * kRobotRadius;
            if (d >= min) continue;
            // Coincident centres have no direction between them; without a chosen one the normal
            // would be zero and the pair would never separate.
            if (d < 1e-9) dx = 1, dy = 0, d = 1e-9;
            const double nx = dx / std::max(d, 1e-9), ny = dy / std::max(d, 1e-9);
            // Centres 0.40 apart overlap by 0.10, so each robot moves 0.05.
            const double push = (min - d) / 2;
            a.pose.x -= nx * push, a.pose.y -= ny * push;
            b.pose.x += nx * push, b.pose.y += ny * push;
            const double closing = (b.vel.x - a.vel.x) * nx + (b.vel.y - a.vel.y) * ny;
            // Negative means approaching. With speeds 1 and -1 along the normal, closing is -2 and
            // both end at 0; robots already separating keep their speed.
            if (closing < 0) {
                a.vel.x += nx * closing / 2, a.vel.y += ny * closing / 2;
                b.vel.x -= nx * closing / 2, b.vel.y -= ny * closing / 2;
            }
        }
    }
    // The push may have moved a robot into a wall. This correction can bring a pair back into
    // overlap, which a later step resolves.
    for (Robot& r : robots_) {
        const double ext =
            kRobotHalf * (std::abs(std::cos(r.pose.heading)) + std::abs(std::sin(r.pose.heading)));
        r.pose.x = clampd(r.pose.x, -kFieldHalf + ext, kFieldHalf - ext);
        r.pose.y = clampd(r.pose.y, -kFieldHalf + ext, kFieldHalf - ext);
    }
}

void World::push_petals(const Robot& r) {
    const double c = std::cos(r.pose.heading), s = std::sin(r.pose.heading);
    const double reach = kRobotHalf + kPetalRadius;
    for (Petal& p : petals_) {
        if (p.where != Petal::Where::Field) continue;
        const double dx = p.pos.x - r.pose.x, dy = p.pos.y - r.pose.y;
        // Rotates the offset into the robot's frame, where its square is aligned with the axes. At
        // fwd 0.25 and side 0.10 the depths are 0.04 and 0.19, so the petal leaves through the
        // front, at fwd 0.29.
        double fwd = dx * c + dy * s, side = -dx * s + dy * c;
        if (std::abs(fwd) >= reach || std::abs(side) >= reach) continue;
        // Out along the shallower side of the robot's square.
        if (reach - std::abs(fwd) < reach - std::abs(side))
            fwd = std::copysign(reach, fwd);
        else
            side = std::copysign(reach, side);
        p.pos = {r.pose.x + fwd * c - side * s, r.pose.y + fwd * s + side * c};
    }
}

void World::pick_up(Slot slot) {
    Robot& r = robots_[index(slot)];
    if (!r.intake) return;
    const double c = std::cos(r.pose.heading), s = std::sin(r.pose.heading);
    // Petals are tried in array order, not by distance, until the robot is full.
    for (int i = 0; i < kPetalCount && r.held < kRobotCapacity; ++i) {
        Petal& p = petals_[i];
        if (p.where != Petal::Where::Field) continue;
        const double dx = p.pos.x - r.pose.x, dy = p.pos.y - r.pose.y;
        const double fwd = dx * c + dy * s, side = -dx * s + dy * c;
        // The intake is the front face of the robot.
        if (fwd > kRobotHalf - 0.04 && fwd < kRobotHalf + 0.14 && std::abs(side) < kRobotHalf) {
            p.where = Petal::Where::Robot;
            p.owner = index(slot);
            ++r.held;
        }
    }
}

// At the goal the loop hands over all the petals this robot holds; elsewhere it returns after the
// first.
void World::release(Slot slot) {
    Robot& r = robots_[index(slot)];
    if (r.held == 0) return;
    const Alliance a = alliance_of(slot);
    const bool at_goal = dist({r.pose.x, r.pose.y}, goal_point(a)) < kGoalRadius;
    for (Petal& p : petals_) {
        if (p.where != Petal::Where::Robot || p.owner != index(slot)) continue;
        if (at_goal) {
            // Scored petals go to the alliance's human player, who puts them back in play.
            if (scoring()) {
                const int base = phase_ == Phase::Auto ? kAutoPetalPoints : kTeleopPetalPoints;
                score_[index(a)] += daziza_active(a) ? 2 * base : base;
            }
            // The owner index changes meaning with the place: a slot while on a robot, an alliance
            // while with a human player.
            p.where = Petal::Where::HumanPlayer;
            p.owner = index(a);
            --r.held;
        } else {
            // Away from the goal the robot sets one petal down in front of itself.
            const double d = kRobotHalf + kPetalRadius + 0.02;
            p.where = Petal::Where::Field;
            p.pos = {r.pose.x + d * std::cos(r.pose.heading),
                     r.pose.y + d * std::sin(r.pose.heading)};
            --r.held;
            return;
        }
    }
}

void World::run_human_players() {
    for (Alliance a : {Alliance::Red, Alliance::Blue}) {
        double& t = human_timer_[index(a)];
        // The human player needs a moment for each petal handed over.
        if (human_player_queue(a) == 0) {
            t = 0;
            continue;
        }
        t += kStepSeconds;
        if (t < kHumanPlayerSeconds) continue;
        const Vec chute = chute_point(a);
        const bool clear = std::none_of(petals_.begin(), petals_.end(), [&](const Petal& p) {
            return p.where == Petal::Where::Field && dist(p.pos, chute) < 3 * kPetalRadius;
        });
        // The timer is kept while the chute is blocked, so the petal goes down in the first step
        // that finds no field petal within 0.18 of it. Only then does the wait for the next one
        // start from zero.
        if (!clear) continue;
        for (Petal& p : petals_) {
            if (p.where == Petal::Where::HumanPlayer && p.owner == index(a)) {
                p.where = Petal::Where::Field;
                p.pos = chute;
                t = 0;
                break;
            }
        }
    }
}

void World::run_flower() {
    if (!flower_unlocked_ || phase_ != Phase::Teleop) return;
    std::array<int, 2> inside{};
    for (Slot s : kSlots) {
        const Robot& r = robots_[index(s)];
        if (std::hypot(r.pose.x, r.pose.y) < kFlowerRadius) ++inside[index(alliance_of(s))];
    }
    // More robots in the zone take it; a tie leaves it with its owner.
    int owner = flower_owner_;
    // An empty zone is a tie too, so the owner stays, or remains -1 if nobody has held it yet.
    if (inside[0] > inside[1]) owner = 0;
    if (inside[1] > inside[0]) owner = 1;
    if (owner != flower_owner_) {
        flower_owner_ = owner;
        // A new owner has to hold the zone for a full second before its first points.
        flower_clock_ = 0;
        notices_.push_back(std::string(alliance_name(static_cast<Alliance>(owner))) +
                           " owns the FLOWER");
    }
    if (flower_owner_ < 0) return;
    flower_clock_ += kStepSeconds;
    if (flower_clock_ >= 1.0) {
        // Subtracting a second instead of zeroing the clock carries any excess over, so rounding
        // in the step length does not add up.
        flower_clock_ -= 1.0;
        score_[flower_owner_] += kFlowerPointsPerSecond;
    }
}

}  // namespace kx::sim
