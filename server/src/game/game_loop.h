// Runs the simulation at its fixed 120 Hz on a thread of its own, with each station's latest
// input, and tells its listener what the stations should hear about (DAZIZA counts, notices).
//
// Threads: the stepping thread runs from start() to stop() and is the only one that calls the
// listener. Every public function may be called from any thread; the world, the inputs and what
// was told are guarded by one mutex.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

#include "game/input_trace.h"
#include "sim/input_latch.h"
#include "sim/world.h"

namespace kx::game {

class GameLoop {
public:
    struct Listener {
        // An alliance's DAZIZA counts or notice changed.
        std::function<void(sim::Alliance, sim::DazizaCounts, const std::string& notice)> state;
        // Something every station should hear.
        std::function<void(const std::string& text)> notice;
        // A step moved a station's robot differently than the step before, after new input.
        std::function<void(sim::Slot)> steered;
    };

    struct InputEffect {
        bool shown = false;  // the robot looks different already (no physics was needed)
    };

    // With `trace`, records when each input first reaches the world; it outlives the loop.
    explicit GameLoop(Listener listener, InputTrace* trace = nullptr);
    ~GameLoop();
    GameLoop(const GameLoop&) = delete;
    GameLoop& operator=(const GameLoop&) = delete;

    // Starts the stepping thread, once whatever the listener calls exists.
    void start();
    // Ends the stepping thread (the destructor does too); the listener is not called after.
    void stop();

    // A valid packet from a station's driver connection. What needs no physics reaches the world
    // at once; the rest at the next step.
    InputEffect take_input(sim::Slot s, const sim::InputPacket& p);
    // The driver connection closed: that robot gets neutral input at once.
    void clear_input(sim::Slot s);
    void apply_cue(std::string_view cue);
    void set_demo(bool on);
    // Empty when granted, else the reason.
    std::string enter_daziza(sim::Slot s);

    // With `inputs`, also the sequence number of each station's latest input the world shows.
    sim::World snapshot(std::array<std::uint16_t, 4>* inputs = nullptr) const;
    sim::DazizaCounts daziza(sim::Alliance a) const;
    std::string status_notice(sim::Alliance a) const;
    std::array<int, 2> scores() const;

private:
    void run();
    void step_once(double now_ms);
    void note_applied(std::size_t slot);  // with mutex_ held
    static double now_ms();

    Listener listener_;
    mutable std::mutex mutex_;
    sim::World world_;
    std::array<sim::InputLatch, 4> latches_{};
    std::array<std::uint16_t, 4> taken_seq_{};    // the latest input taken
    std::array<std::uint16_t, 4> applied_seq_{};  // the latest input the world has used
    std::array<sim::Command, 4> last_commands_{};
    InputTrace* const trace_;
    struct Told {
        sim::DazizaCounts counts{-1, -1};
        std::string notice;
    };
    std::array<Told, 2> told_{};
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

}  // namespace kx::game
