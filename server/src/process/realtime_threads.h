// The threads that carry a connection's packets (receive, data channels, DTLS, sending) do a
// little work each time they wake, and a driver feels every millisecond they then wait for a
// core that encoders or other programs hold. They run at the lowest real-time priority where
// the system allows it (the service grants LimitRTPRIO=1), so that they run as soon as they
// wake. A thread that turns heavy, say under a flood of packets, would starve everything else
// at that priority: one that uses more than its share of a core between two checks goes back
// to normal priority for good.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <unordered_map>
#include <unordered_set>
#include <vector>

namespace kx {

class RealtimeThreads {
public:
    // What the system is asked; tests give their own.
    struct System {
        std::function<bool()> raise_this_thread;  // true when real-time priority was taken
        std::function<pid_t()> this_thread_id;
        // CPU time the thread has used; nothing once it has ended.
        std::function<std::optional<std::int64_t>(pid_t)> cpu_ns;
        std::function<void(pid_t)> lower;  // back to normal priority, if still real-time
    };
    static System linux_system();

    // A quarter of a core: a packet thread uses about 1 % of one with 8 connections.
    static constexpr double kMaxShare = 0.25;

    explicit RealtimeThreads(System system = linux_system(), double max_share = kMaxShare);

    // In the calling thread. False when the system refuses (no permission); after one refusal
    // no thread is tried again.
    bool enroll_this_thread();
    // As enroll_this_thread(), but once in the calling thread's life: a thread that was lowered
    // since stays at normal priority. For threads that cannot tell their first call (a
    // connection's signalling thread, which hands each input over).
    bool enroll_this_thread_once();
    // In the calling thread: it goes back to normal priority (pooled threads go on to other
    // work) and is no longer watched.
    void leave_this_thread();
    // Every second or so: lowers each thread that used more than its share of `elapsed`, and
    // returns them with their share. Threads that have ended are forgotten.
    struct Lowered {
        pid_t thread;
        double share;
    };
    std::vector<Lowered> check(std::chrono::nanoseconds elapsed);

    std::size_t watched() const;
    bool refused() const;

private:
    System system_;
    double max_share_;
    mutable std::mutex mutex_;
    std::unordered_map<pid_t, std::int64_t> cpu_at_last_check_;
    std::unordered_set<pid_t> enrolled_once_;  // until the thread ends
    bool refused_ = false;
};

}  // namespace kx
