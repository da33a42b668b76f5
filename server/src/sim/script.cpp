#include "sim/script.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <numbers>

namespace kx::sim {
namespace {

double wrap(double a) { return std::remainder(a, 2 * std::numbers::pi); }

Slot teammate(Slot s) {
    switch (s) {
        case Slot::Red1:
            return Slot::Red2;
        case Slot::Red2:
            return Slot::Red1;
        case Slot::Blue1:
            return Slot::Blue2;
        case Slot::Blue2:
            return Slot::Blue1;
    }
    return s;
}

// Drive toward `target` while turning to `heading`, slowing down near it.
Command go_to(const Robot& r, Vec target, double heading, double speed = 0.9) {
    Command c;
    const double dx = target.x - r.pose.x, dy = target.y - r.pose.y;
    const double d = std::hypot(dx, dy);
    const double v = std::min(speed, d * 2.5);
    if (d > 1e-6) c.vx = dx / d * v, c.vy = dy / d * v;
    c.turn = std::clamp(wrap(heading - r.pose.heading) * 2.0, -1.0, 1.0);
    return c;
}

// Steer around robots in the way, so that scripted robots don't push against each other.
void avoid(const World& w, Slot self, Command& c) {
    const Robot& r = w.robot(self);
    for (Slot o : kSlots) {
        if (o == self) continue;
        const Robot& b = w.robot(o);
        const double dx = b.pose.x - r.pose.x, dy = b.pose.y - r.pose.y;
        const double d = std::hypot(dx, dy);
        if (d > 0.75 || d < 1e-6) continue;
        if (c.vx * dx + c.vy * dy <= 0) continue;  // moving away already
        // Add a sideways component; which side depends on the slot so two robots split up.
        const double side = index(self) < index(o) ? 1.0 : -1.0;
        const double k = (0.75 - d) / 0.75;
        c.vx += -dy / d * side * k * 0.9 - dx / d * k * 0.4;
        c.vy += dx / d * side * k * 0.9 - dy / d * k * 0.4;
    }
}

}  // namespace

Command scripted_command(const World& w, Slot s) {
    const Robot& r = w.robot(s);
    const Alliance a = alliance_of(s);
    const Vec here{r.pose.x, r.pose.y};
    Command c;

    // Endgame: station 2 goes to hold the FLOWER once it has nothing to score.
    if (w.flower_unlocked() && w.phase() == Phase::Teleop &&
        (s == Slot::Red2 || s == Slot::Blue2) && r.held == 0) {
        c = go_to(r, {0.12 * facing(a), -0.12 * facing(a)}, r.pose.heading, 1.0);
        avoid(w, s, c);
        return c;
    }

    // Nearest petal on the field that the teammate is not closer to.
    const Robot& mate = w.robot(teammate(s));
    const Petal* best = nullptr;
    double best_d = std::numeric_limits<double>::max();
    for (const Petal& p : w.petals()) {
        if (p.where != Petal::Where::Field) continue;
        const double d = std::hypot(p.pos.x - here.x, p.pos.y - here.y);
        const double dm = std::hypot(p.pos.x - mate.pose.x, p.pos.y - mate.pose.y);
        if (dm + 0.05 < d && mate.held < 2) continue;
        if (d < best_d) best_d = d, best = &p;
    }

    if (r.held >= 2 || (r.held > 0 && !best)) {
        // Score: park in front of the goal facing it, then release.
        const Vec goal = goal_point(a);
        const Vec spot{goal.x - 0.32 * facing(a), goal.y};
        const double face = std::atan2(goal.y - here.y, goal.x - here.x);
        c = go_to(r, spot, face);
        const double d = std::hypot(goal.x - here.x, goal.y - here.y);
        c.release = d < kGoalRadius - 0.08;
        avoid(w, s, c);
        return c;
    }
    if (best) {
        // Line the intake up with the petal and drive through it.
        const double face = std::atan2(best->pos.y - here.y, best->pos.x - here.x);
        const bool aligned = std::abs(wrap(face - r.pose.heading)) < 0.35;
        const Vec target =
            aligned ? best->pos
                    : Vec{best->pos.x - std::cos(face) * 0.4, best->pos.y - std::sin(face) * 0.4};
        c = go_to(r, target, face, 0.8);
        c.intake = true;
        avoid(w, s, c);
        return c;
    }
    // Nothing to do: wait near the alliance's side of the field.
    c = go_to(r, {start_pose(s).x, start_pose(s).y + 0.6 * facing(a)}, r.pose.heading, 0.5);
    avoid(w, s, c);
    return c;
}

}  // namespace kx::sim
