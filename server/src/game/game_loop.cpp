/*
 * Steps the world on one thread while other threads feed it input and read copies of its state,
 * all under one mutex. Input lands in a latch per station; each step turns the latches into
 * commands, moves the world, and works out under the lock what has changed. The listener hears of
 * it once the lock is released. Sequence numbers follow each input from taken to applied, so a
 * snapshot can say which input it shows.
 */
#include "game/game_loop.h"

#include <pthread.h>

#include <vector>

namespace kx::game {

GameLoop::GameLoop(Listener listener, InputTrace* trace)
    : listener_(std::move(listener)), trace_(trace) {}

void GameLoop::start() {
    thread_ = std::thread([this] {
        pthread_setname_np(pthread_self(), "kx-game");
        run();
    });
}

// The thread uses the members, so it has to end before they are destroyed.
GameLoop::~GameLoop() { stop(); }

void GameLoop::stop() {
    stop_ = true;
    // Not joinable when never started or already stopped, so a second call does nothing. It must
    // not come from a listener callback, where the thread would wait for itself. stop_ stays set,
    // so the loop cannot be started again.
    if (thread_.joinable()) thread_.join();
}

double GameLoop::now_ms() {
    using namespace std::chrono;
    return duration<double, std::milli>(steady_clock::now().time_since_epoch()).count();
}

GameLoop::InputEffect GameLoop::take_input(sim::Slot s, const sim::InputPacket& p) {
    std::lock_guard lock(mutex_);
    // Read after the lock is held, so time spent waiting for a step does not make the input look
    // older.
    const double now = now_ms();
    sim::InputLatch& latch = latches_[sim::index(s)];
    if (!latch.take(p, now)) return {};
    taken_seq_[sim::index(s)] = p.seq;
    // The world still steps at its fixed rate; only what needs no physics is applied here, so
    // the driver's view can show it without waiting for the step.
    const bool shown = world_.control(
        s, sim::command_from_pads(sim::alliance_of(s), latch.pad(1, now), latch.pad(2, now)));
    note_applied(sim::index(s));
    return {shown};
}

void GameLoop::clear_input(sim::Slot s) {
    std::lock_guard lock(mutex_);
    latches_[sim::index(s)].clear();
}

void GameLoop::apply_cue(std::string_view cue) {
    std::lock_guard lock(mutex_);
    world_.apply_cue(cue);
}

void GameLoop::set_demo(bool on) {
    std::lock_guard lock(mutex_);
    world_.set_demo(on);
}

std::string GameLoop::enter_daziza(sim::Slot s) {
    std::lock_guard lock(mutex_);
    return world_.enter_daziza(s);
}

sim::World GameLoop::snapshot(std::array<std::uint16_t, 4>* inputs) const {
    std::lock_guard lock(mutex_);
    // Copied under the same lock as the world, so the numbers belong to exactly the state
    // returned.
    if (inputs) *inputs = applied_seq_;
    return world_;
}

sim::DazizaCounts GameLoop::daziza(sim::Alliance a) const {
    std::lock_guard lock(mutex_);
    return world_.daziza(a);
}

std::string GameLoop::status_notice(sim::Alliance a) const {
    std::lock_guard lock(mutex_);
    return world_.status_notice(a);
}

std::array<int, 2> GameLoop::scores() const {
    std::lock_guard lock(mutex_);
    return {world_.score(sim::Alliance::Red), world_.score(sim::Alliance::Blue)};
}

void GameLoop::run() {
    using clock = std::chrono::steady_clock;
    const auto period = std::chrono::duration_cast<clock::duration>(
        std::chrono::duration<double>(sim::kStepSeconds));
    auto next = clock::now();
    while (!stop_) {
        step_once(now_ms());
        // Added to the planned time, not to the time now, so the length of a step and late
        // wake-ups do not slow the rate.
        next += period;
        // After a stall (a suspended process) carry on from now rather than race to catch up.
        if (clock::now() - next > std::chrono::milliseconds(100)) next = clock::now();
        // Returns at once when next has passed, so a short delay is made up: 50 ms behind at 120
        // Hz is six steps in a row.
        std::this_thread::sleep_until(next);
    }
}

// Trace line: "step <slot index> <seq> <ns>", the first time the world used that input (when it
// arrived, or at the next step).
void GameLoop::note_applied(std::size_t i) {
    // Each step calls this for every station; without the check an unchanged input would be traced
    // again each time.
    if (applied_seq_[i] == taken_seq_[i]) return;
    applied_seq_[i] = taken_seq_[i];
    if (trace_)
        trace_->write("step " + std::to_string(i) + " " + std::to_string(applied_seq_[i]) + " " +
                      std::to_string(trace_clock_ns()) + "\n");
}

void GameLoop::step_once(double now) {
    std::vector<std::pair<sim::Alliance, Told>> changed;
    std::vector<std::string> notices;
    std::vector<sim::Slot> steered;
    {
        std::lock_guard lock(mutex_);
        std::array<sim::Command, 4> commands{};
        // Commands are rebuilt from the latches at every step, whether or not a new packet came,
        // because the result also depends on now.
        for (sim::Slot s : sim::kSlots) {
            const sim::InputLatch& l = latches_[sim::index(s)];
            commands[sim::index(s)] =
                sim::command_from_pads(sim::alliance_of(s), l.pad(1, now), l.pad(2, now));
        }
        world_.step(commands);
        for (std::size_t i = 0; i < commands.size(); ++i) {
            note_applied(i);
            const sim::Command& c = commands[i];
            const sim::Command& was = last_commands_[i];
            // Only motion counts; a change in another part of the command does not report the
            // station as steered.
            if (c.vx != was.vx || c.vy != was.vy || c.turn != was.turn)
                steered.push_back(sim::kSlots[i]);
            last_commands_[i] = c;
        }
        notices = world_.take_notices();
        for (sim::Alliance a : {sim::Alliance::Red, sim::Alliance::Blue}) {
            Told now_told{world_.daziza(a), world_.status_notice(a)};
            Told& told = told_[sim::index(a)];
            // Counts in Told start at -1, so real counts of zero or more are reported at the first
            // step.
            if (now_told.counts.allowed != told.counts.allowed ||
                now_told.counts.left != told.counts.left || now_told.notice != told.notice) {
                told = now_told;
                changed.emplace_back(a, now_told);
            }
        }
    }
    // Runs without the mutex, which is not recursive, so a callback may call snapshot() or
    // daziza() without a deadlock. Callbacks left empty are skipped.
    for (const auto& [a, t] : changed)
        if (listener_.state) listener_.state(a, t.counts, t.notice);
    for (const auto& n : notices)
        if (listener_.notice) listener_.notice(n);
    for (sim::Slot s : steered)
        if (listener_.steered) listener_.steered(s);
}

}  // namespace kx::game
