/*
 * Runs the simulated field through driving, collisions, scoring and match phases, with no real
 * clock: time advances by 1/120 s per step(). Cues move a World between phases, and the phase
 * decides whether a driver's commands or the script move the robots. The helpers build on this:
 * to_teleop() sends the cues in match order, drive_to() steers with ordinary commands, and
 * release() lets go of a petal. Because drive_to() spends simulated time, timed effects keep
 * running down while a robot travels.
 */
#include "sim/world.h"

#include <gtest/gtest.h>

#include <cmath>
#include <numbers>

#include "sim/script.h"

namespace kx::sim {
namespace {

using Commands = std::array<Command, 4>;

// Rounding to the nearest step keeps a product such as 3.05 * 120 from losing a step when it comes
// out just below 366.
void run(World& w, double seconds, const Commands& c = {}) {
    for (int i = 0; i < static_cast<int>(std::lround(seconds * 120)); ++i) w.step(c);
}

// vx and vy are along the field's axes, not the robot's, and a positive turn increases the
// heading.
Command push(double vx, double vy, double turn = 0) {
    Command c;
    c.vx = vx, c.vy = vy, c.turn = turn;
    return c;
}

// Drives one robot with ordinary commands until it reaches `target` facing `heading`.
void drive_to(World& w, Slot s, Vec target, double heading, bool intake = false) {
    // Gives up silently after 8 simulated seconds, so callers must assert whatever they need from
    // the arrival.
    for (int i = 0; i < 120 * 8; ++i) {
        const Robot& r = w.robot(s);
        const double dx = target.x - r.pose.x, dy = target.y - r.pose.y;
        // remainder() picks the shorter way round: from heading 3 to -3 the raw difference is -6,
        // which becomes about +0.28.
        const double dh = std::remainder(heading - r.pose.heading, 2 * std::numbers::pi);
        // The speed is tested too, since a robot that is in place but still moving would coast
        // past the target.
        if (std::hypot(dx, dy) < 0.01 && std::abs(dh) < 0.02 && std::hypot(r.vel.x, r.vel.y) < 0.05)
            return;
        Commands c{};
        // Commands shrink with the remaining distance: full speed from 1/3 upwards, 0.3 at a
        // distance of 0.1. This brakes the robot before the target. The other three robots get
        // neutral commands.
        c[index(s)] = push(std::clamp(dx * 3, -1.0, 1.0), std::clamp(dy * 3, -1.0, 1.0),
                           std::clamp(dh * 2, -1.0, 1.0));
        c[index(s)].intake = intake;
        w.step(c);
    }
}

void release(World& w, Slot s) {
    Commands c{};
    c[index(s)].release = true;
    w.step(c);
    // The neutral step ends the press, so a later release() begins a new one.
    w.step({});
}

int petals_where(const World& w, Petal::Where where) {
    int n = 0;
    for (const Petal& p : w.petals()) n += p.where == where;
    return n;
}

// No step runs between these cues, so AUTO takes no simulated time and the script gets no chance
// to move robots or score.
void to_teleop(World& w) {
    for (const char* cue : {"Staged", "CountdownStart", "AutoStart", "AutoEnd", "TeleopStart"})
        w.apply_cue(cue);
}

// The first pad moves the robot and the second works its mechanisms: the right trigger is the
// intake, kEast the release. Headings grow counterclockwise, so a right turn of 0.5 comes out as
// -0.5.
TEST(Pads, DriveFromTheDriversOwnWall) {
    PadState g1;
    g1.ly = 1;    // stick up
    g1.rx = 0.5;  // turn right
    PadState g2;
    g2.rt = 1;
    g2.buttons = kEast;
    const Command red = command_from_pads(Alliance::Red, g1, g2);
    const Command blue = command_from_pads(Alliance::Blue, g1, g2);
    EXPECT_DOUBLE_EQ(red.vy, 1);    // away from the Red wall is +y
    EXPECT_DOUBLE_EQ(blue.vy, -1);  // away from the Blue wall is -y
    EXPECT_DOUBLE_EQ(red.turn, -0.5);
    EXPECT_TRUE(red.intake);
    EXPECT_TRUE(red.release);
    EXPECT_FALSE(command_from_pads(Alliance::Red, {}, {}).intake);
}

TEST(World, DrivingMovesAndNeutralStops) {
    World w;
    const Pose start = w.robot(Slot::Red1).pose;
    Commands c{};
    c[index(Slot::Red1)] = push(0, 1);
    run(w, 0.5, c);
    // This is a reference into the world, so the checks after the next run() see the new velocity
    // without asking again.
    const Robot& r = w.robot(Slot::Red1);
    EXPECT_GT(r.pose.y - start.y, 0.4);
    EXPECT_NEAR(r.pose.x, start.x, 1e-9);
    run(w, 0.25);  // neutral input: full speed to standstill within the watchdog's time
    // The comparison is exact: braking has to land on zero, not merely approach it.
    EXPECT_EQ(r.vel.x, 0);
    EXPECT_EQ(r.vel.y, 0);
    EXPECT_EQ(w.robot(Slot::Blue1).pose.y, start_pose(Slot::Blue1).y);  // nobody else moved
}

TEST(World, WallsHoldRobotsInAtAnyHeading) {
    World w;
    Commands c{};
    c[index(Slot::Red1)] = push(-1, -1, 1);  // into the corner while spinning
    c[index(Slot::Blue1)] = push(1, 1, -1);
    run(w, 4, c);
    for (Slot s : {Slot::Red1, Slot::Blue1}) {
        const Pose p = w.robot(s).pose;
        // Half the width of a turned square along an axis: kRobotHalf when it is straight, about
        // 1.41 times that at 45 degrees. A spinning robot keeps changing its reach, so the wall
        // must push it back as it turns.
        const double ext =
            kRobotHalf * (std::abs(std::cos(p.heading)) + std::abs(std::sin(p.heading)));
        EXPECT_LE(std::abs(p.x) + ext, kFieldHalf + 1e-9);
        EXPECT_LE(std::abs(p.y) + ext, kFieldHalf + 1e-9);
    }
}

TEST(World, RobotsDoNotPassThroughEachOther) {
    World w;
    // Red2 and Blue1 stand on the same side line; drive them head on.
    Commands c{};
    c[index(Slot::Red2)] = push(0, 1);
    c[index(Slot::Blue1)] = push(0, -1);
    for (int i = 0; i < 120 * 3; ++i) {
        w.step(c);
        const Pose a = w.robot(Slot::Red2).pose, b = w.robot(Slot::Blue1).pose;
        // Checked after every step, because robots that passed through each other would be apart
        // again by the end.
        ASSERT_GE(std::hypot(a.x - b.x, a.y - b.y), 2 * kRobotRadius - 1e-6) << "step " << i;
    }
    // The distance alone would also hold if they had swapped sides, so their order is checked as
    // well.
    EXPECT_LT(w.robot(Slot::Red2).pose.y, w.robot(Slot::Blue1).pose.y);
}

TEST(World, PickUpScoreAndHumanPlayerReturns) {
    World w;
    to_teleop(w);
    // Red2 lines up under the petal at (0.45, -0.70) and drives through it with the intake on.
    drive_to(w, Slot::Red2, {0.45, -1.2}, std::numbers::pi / 2);
    // The intake runs on this second leg, with the robot already lined up and facing the petal
    // along +y.
    drive_to(w, Slot::Red2, {0.45, -0.75}, std::numbers::pi / 2, true);
    ASSERT_EQ(w.robot(Slot::Red2).held, 1);
    // Away from the goal, release sets the petal down again instead of scoring.
    release(w, Slot::Red2);
    EXPECT_EQ(w.robot(Slot::Red2).held, 0);
    EXPECT_EQ(w.score(Alliance::Red), 0);
    drive_to(w, Slot::Red2, {0.45, -0.7}, std::numbers::pi / 2, true);
    ASSERT_EQ(w.robot(Slot::Red2).held, 1);

    // Stops 0.35 short of the goal and faces it, since heading 0 points along +x.
    drive_to(w, Slot::Red2, {goal_point(Alliance::Red).x - 0.35, 0}, 0);
    release(w, Slot::Red2);
    EXPECT_EQ(w.score(Alliance::Red), kTeleopPetalPoints);
    EXPECT_EQ(w.score(Alliance::Blue), 0);
    EXPECT_EQ(w.human_player_queue(Alliance::Red), 1);
    // A scored petal waits in the human player's queue before it returns to the field; the extra
    // 0.1 s carries the run safely past the due time.
    run(w, kHumanPlayerSeconds + 0.1);
    EXPECT_EQ(w.human_player_queue(Alliance::Red), 0);
    // The full count shows that the scored petal came back and that none was lost or duplicated on
    // the way.
    EXPECT_EQ(petals_where(w, Petal::Where::Field), kPetalCount);
}

// control() applies a command's mechanisms without advancing physics and answers whether anything
// visible changed.
TEST(World, ControlsBetweenStepsShowAtOnceOnlyWhileTheStationDrives) {
    Command intake;
    intake.intake = true;
    World w;  // the lobby: drivers may try their robots
    EXPECT_TRUE(w.control(Slot::Blue1, intake));
    EXPECT_TRUE(w.robot(Slot::Blue1).intake);
    EXPECT_FALSE(w.control(Slot::Blue1, intake)) << "nothing new to show";
    EXPECT_EQ(w.robot(Slot::Blue1).pose.x, start_pose(Slot::Blue1).x) << "no physics between steps";
    Commands held{};
    held[index(Slot::Blue1)] = intake;
    w.step(held);
    EXPECT_TRUE(w.robot(Slot::Blue1).intake) << "the step agrees with what was shown";
    EXPECT_TRUE(w.control(Slot::Blue1, Command{}));
    EXPECT_FALSE(w.robot(Slot::Blue1).intake);

    // A held petal is released at once.
    to_teleop(w);
    drive_to(w, Slot::Red2, {0.45, -1.2}, std::numbers::pi / 2);
    drive_to(w, Slot::Red2, {0.45, -0.75}, std::numbers::pi / 2, true);
    ASSERT_EQ(w.robot(Slot::Red2).held, 1);
    Command release;
    release.release = true;
    EXPECT_TRUE(w.control(Slot::Red2, release));
    EXPECT_EQ(w.robot(Slot::Red2).held, 0);

    // While the script drives (AUTO), or in the countdown, a station's controls change nothing.
    World automatic;
    automatic.apply_cue("Staged");
    automatic.apply_cue("CountdownStart");
    EXPECT_FALSE(automatic.control(Slot::Red1, intake));
    automatic.apply_cue("AutoStart");
    EXPECT_FALSE(automatic.control(Slot::Red1, intake));
    EXPECT_FALSE(automatic.robot(Slot::Red1).intake);
}

TEST(World, DazizaIsLimitedPerAllianceAndDoublesPoints) {
    World w;
    // enter_daziza() answers with an empty text on success and with the reason when it refuses.
    EXPECT_EQ(w.enter_daziza(Slot::Red1), "DAZIZA opens in TELEOP");
    EXPECT_EQ(w.daziza(Alliance::Red).allowed, 0);
    to_teleop(w);
    EXPECT_EQ(w.daziza(Alliance::Red).allowed, 1);
    EXPECT_EQ(w.daziza(Alliance::Red).left, kDazizaPerAlliance);

    EXPECT_EQ(w.enter_daziza(Slot::Red1), "");
    EXPECT_EQ(w.daziza(Alliance::Red).allowed, 0);
    EXPECT_EQ(w.daziza(Alliance::Red).left, 1);
    // The state belongs to the alliance, so Red1's entry blocks Red2. The refusal also leaves no
    // notice: a single one is found below.
    EXPECT_EQ(w.enter_daziza(Slot::Red2), "DAZIZA already active");
    EXPECT_EQ(w.daziza(Alliance::Blue).left, kDazizaPerAlliance);  // the other alliance's own
    EXPECT_EQ(w.status_notice(Alliance::Red), "DAZIZA active \u2014 double points");
    EXPECT_EQ(w.take_notices(), std::vector<std::string>{"Red1 entered DAZIZA"});

    // Points scored while it lasts count double.
    drive_to(w, Slot::Red2, {0.45, -1.2}, std::numbers::pi / 2);
    drive_to(w, Slot::Red2, {0.45, -0.75}, std::numbers::pi / 2, true);
    drive_to(w, Slot::Red2, {goal_point(Alliance::Red).x - 0.35, 0}, 0);
    // The drives above use up DAZIZA time. If it had run out, the score would be single and the
    // failure below would be misleading.
    ASSERT_TRUE(w.daziza_active(Alliance::Red));
    release(w, Slot::Red2);
    EXPECT_EQ(w.score(Alliance::Red), 2 * kTeleopPetalPoints);

    // The entry began before the drives, so a full duration from here is certain to outlast it.
    run(w, kDazizaSeconds);
    EXPECT_FALSE(w.daziza_active(Alliance::Red));
    EXPECT_EQ(w.status_notice(Alliance::Red), "");
    EXPECT_EQ(w.enter_daziza(Slot::Red2), "");
    // The second entry has to expire first; otherwise the refusal below would be for an active
    // DAZIZA, not for a lack of entries.
    run(w, kDazizaSeconds);
    EXPECT_EQ(w.daziza(Alliance::Red).allowed, 0);
    EXPECT_EQ(w.enter_daziza(Slot::Red1), "No DAZIZA entries left");
    // A new match gives the entries back.
    w.apply_cue("Reset");
    EXPECT_EQ(w.daziza(Alliance::Red).left, kDazizaPerAlliance);
}

TEST(World, FlowerOwnershipOnlyInTheEndgame) {
    World w;
    to_teleop(w);
    drive_to(w, Slot::Blue2, {0.0, 0.0}, -std::numbers::pi / 2);
    run(w, 2);
    // -1 means nobody owns the flower, even though Blue2 has been standing at the centre for two
    // seconds.
    EXPECT_EQ(w.flower_owner(), -1);
    EXPECT_EQ(w.score(Alliance::Blue), 0);
    w.apply_cue("EndgameUnlocked");
    // Points arrive once per full second held, so 3.05 s gives three awards, with a few spare
    // steps beyond the third.
    run(w, 3.05);
    EXPECT_EQ(w.flower_owner(), index(Alliance::Blue));
    EXPECT_EQ(w.score(Alliance::Blue), 3 * kFlowerPointsPerSecond);
    w.apply_cue("MatchEnd");
    // Blue2 is still on the flower, so an unchanged score shows that the end of the match stops
    // the points.
    run(w, 2);
    EXPECT_EQ(w.score(Alliance::Blue), 3 * kFlowerPointsPerSecond);
}

TEST(World, AutoAndDemoFollowTheScriptNotTheDriver) {
    World w;
    w.apply_cue("Staged");
    w.apply_cue("CountdownStart");
    Commands all_back{};
    for (Command& c : all_back) c = push(0, 0, 1);  // drivers spin in place, pushing nothing
    run(w, 3, all_back);
    // Equality is exact: the spin commands must have no effect at all during the countdown.
    EXPECT_EQ(w.robot(Slot::Red1).pose.heading, start_pose(Slot::Red1).heading);  // countdown
    w.apply_cue("AutoStart");
    run(w, 30, all_back);
    EXPECT_GT(w.score(Alliance::Red), 0);
    EXPECT_GT(w.score(Alliance::Blue), 0);
    EXPECT_TRUE(w.robot(Slot::Red1).scripted);

    w.apply_cue("AutoEnd");
    w.apply_cue("TeleopStart");
    w.step(all_back);
    EXPECT_FALSE(w.robot(Slot::Red1).scripted);  // a real match: drivers drive now

    World demo;
    // In demo mode the script keeps driving after AUTO, so the spin commands sent in TELEOP below
    // are ignored too.
    demo.set_demo(true);
    to_teleop(demo);
    const int before = demo.score(Alliance::Red) + demo.score(Alliance::Blue);
    run(demo, 60, all_back);
    EXPECT_TRUE(demo.robot(Slot::Blue2).scripted);
    EXPECT_GT(demo.score(Alliance::Red) + demo.score(Alliance::Blue), before);
    demo.apply_cue("EndgameUnlocked");
    run(demo, 10, all_back);
    EXPECT_NE(demo.flower_owner(), -1);  // the script sends station 2 to the FLOWER
    int petals = 0;
    for (Alliance a : {Alliance::Red, Alliance::Blue}) petals += demo.human_player_queue(a);
    petals += petals_where(demo, Petal::Where::Field) + petals_where(demo, Petal::Where::Robot);
    // Every petal is in a queue, on the field or in a robot, so the three counts must add up to
    // the full set after a long scripted run.
    EXPECT_EQ(petals, kPetalCount);
    demo.apply_cue("Reset");
    // Reset ends demo mode along with the scores, so the next match belongs to the drivers unless
    // demo is set again.
    EXPECT_FALSE(demo.demo());
    EXPECT_EQ(demo.score(Alliance::Red), 0);
}

}  // namespace
}  // namespace kx::sim
