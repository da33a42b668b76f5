#include "process/realtime_threads.h"

#include <gtest/gtest.h>
#include <pthread.h>
#include <sched.h>

#include <atomic>
#include <map>
#include <thread>

namespace kx {
namespace {

using namespace std::chrono_literals;

// A system of made-up threads: which one "calls", their CPU time, their priority.
struct FakeSystem {
    pid_t current = 1;
    bool permitted = true;
    std::map<pid_t, std::int64_t> cpu;
    std::map<pid_t, bool> realtime;

    RealtimeThreads::System system() {
        RealtimeThreads::System s;
        s.raise_this_thread = [this] {
            if (permitted) realtime[current] = true;
            return permitted;
        };
        s.this_thread_id = [this] { return current; };
        s.cpu_ns = [this](pid_t t) -> std::optional<std::int64_t> {
            if (!cpu.count(t)) return std::nullopt;
            return cpu[t];
        };
        s.lower = [this](pid_t t) { realtime[t] = false; };
        return s;
    }
};

TEST(RealtimeThreads, ThreadsThatTurnHeavyGoBackToNormalPriority) {
    FakeSystem sys;
    sys.cpu = {{1, 0}, {2, 0}, {3, 0}};
    RealtimeThreads rt(sys.system(), 0.25);
    for (pid_t t : {1, 2, 3}) {
        sys.current = t;
        EXPECT_TRUE(rt.enroll_this_thread());
    }
    EXPECT_TRUE(sys.realtime[1] && sys.realtime[2] && sys.realtime[3]);

    sys.cpu[1] += 20'000'000;   // 2 % of the second: stays
    sys.cpu[2] += 600'000'000;  // 60 %: lowered
    sys.cpu.erase(3);           // ended: forgotten
    const auto lowered = rt.check(1s);
    ASSERT_EQ(lowered.size(), 1u);
    EXPECT_EQ(lowered[0].thread, 2);
    EXPECT_NEAR(lowered[0].share, 0.6, 1e-9);
    EXPECT_TRUE(sys.realtime[1]);
    EXPECT_FALSE(sys.realtime[2]);
    EXPECT_EQ(rt.watched(), 1u);

    // Each check measures from the one before: thread 1's earlier work is not counted twice.
    sys.cpu[1] += 200'000'000;
    EXPECT_TRUE(rt.check(1s).empty());
    sys.cpu[1] += 300'000'000;
    EXPECT_EQ(rt.check(1s).size(), 1u);
    EXPECT_EQ(rt.watched(), 0u);
}

TEST(RealtimeThreads, LeavingLowersTheThreadAndARefusalIsFinal) {
    FakeSystem sys;
    sys.cpu = {{1, 0}, {2, 0}};
    RealtimeThreads rt(sys.system());
    EXPECT_TRUE(rt.enroll_this_thread());
    rt.leave_this_thread();  // a pooled thread going on to other work
    EXPECT_FALSE(sys.realtime[1]);
    EXPECT_EQ(rt.watched(), 0u);

    sys.permitted = false;
    sys.current = 2;
    EXPECT_FALSE(rt.enroll_this_thread());
    sys.permitted = true;
    EXPECT_FALSE(rt.enroll_this_thread()) << "one refusal is enough to know";
    EXPECT_TRUE(rt.refused());
    rt.leave_this_thread();  // never raised: nothing to lower
    EXPECT_EQ(sys.realtime.count(2), 0u);
}

// The real thing: a thread of this process that spins at real-time priority is measured through
// its own CPU clock and lowered. Needs root or a real-time priority limit (ulimit -r).
TEST(RealtimeThreads, EnrollingOnceLeavesALoweredThreadLoweredUntilItEnds) {
    FakeSystem sys;
    sys.cpu = {{1, 0}};
    RealtimeThreads rt(sys.system(), 0.25);
    EXPECT_TRUE(rt.enroll_this_thread_once());
    EXPECT_TRUE(rt.enroll_this_thread_once());
    sys.cpu[1] += 600'000'000;
    ASSERT_EQ(rt.check(1s).size(), 1u);
    EXPECT_FALSE(rt.enroll_this_thread_once()) << "lowered for good";
    EXPECT_FALSE(sys.realtime[1]);

    sys.cpu.erase(1);  // the thread ends; a new one gets its id
    rt.check(1s);
    sys.cpu[1] = 0;
    EXPECT_TRUE(rt.enroll_this_thread_once());
    EXPECT_TRUE(sys.realtime[1]);
}

TEST(RealtimeThreads, LowersABusyRealThread) {
    RealtimeThreads rt;
    std::atomic<bool> enrolled{false}, refused{false}, stop{false};
    std::atomic<int> policy{-1};
    std::thread busy([&] {
        if (!rt.enroll_this_thread()) {
            refused = true;
            return;
        }
        enrolled = true;
        const auto end = std::chrono::steady_clock::now() + 2s;
        // Spins in short bursts, so a one-core machine still runs the test's own thread.
        while (!stop && std::chrono::steady_clock::now() < end) {
            const auto burst = std::chrono::steady_clock::now() + 5ms;
            while (std::chrono::steady_clock::now() < burst) {
            }
            std::this_thread::sleep_for(1ms);
        }
        policy = ::sched_getscheduler(0);
    });
    while (!enrolled && !refused) std::this_thread::yield();
    if (refused) {
        busy.join();
        GTEST_SKIP() << "real-time priority not permitted here";
    }
    std::this_thread::sleep_for(300ms);
    const auto lowered = rt.check(300ms);
    stop = true;
    busy.join();
    ASSERT_EQ(lowered.size(), 1u);
    EXPECT_GT(lowered[0].share, 0.5);
    EXPECT_EQ(policy.load(), SCHED_OTHER);
}

}  // namespace
}  // namespace kx
