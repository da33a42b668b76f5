/*
 * Covers CPU accounting from text to decision: kernel counters and a cgroup quota are parsed from
 * literal strings, then core figures are weighed against limits. Text that cannot be used must
 * give an empty result, not a zero. Only the last test runs a live meter, checked against a second
 * clock instead of a fixed load.
 */
#include "process/cpu_meter.h"

#include <gtest/gtest.h>
#include <time.h>

namespace kx::process {
namespace {

TEST(CpuMeter, ReadsTheMachineLineOfProcStat) {
    // user nice system idle iowait irq softirq steal guest guest_nice
    const auto t = parse_cpu_line("cpu  100 5 50 800 20 1 2 3 40 0");
    ASSERT_TRUE(t);
    // Idle includes iowait: 800 + 20. The total adds the first eight fields, 100+5+50+800+20+1+2+3
    // = 981.
    EXPECT_EQ(t->idle, 820u);
    EXPECT_EQ(t->total, 981u) << "guest time is counted inside user already";
    // Four counters suffice; without an iowait field, idle is the fourth alone.
    const auto old_kernel = parse_cpu_line("cpu 1 2 3 4");
    ASSERT_TRUE(old_kernel);
    EXPECT_EQ(old_kernel->idle, 4u);
    for (const char* bad : {"", "cpu0 1 2 3 4 5", "cpu 1 2", "intr 1 2 3 4", "cpu x y z w"})
        EXPECT_FALSE(parse_cpu_line(bad)) << bad;
}

TEST(CpuMeter, CountsOnlyTheCpusThisProcessMayUse) {
    const char* stat =
        "cpu  300 0 0 1700 0 0 0 0 0 0\n"
        "cpu0 100 0 0 900 0 0 0 0 0 0\n"
        "cpu1 200 0 0 800 0 0 0 0 0 0\n"
        "intr 5 6 7\n";
    const auto one = sum_cpu_lines(stat, {1});
    ASSERT_TRUE(one);
    EXPECT_EQ(one->idle, 800u);
    EXPECT_EQ(one->total, 1000u);
    const auto both = sum_cpu_lines(stat, {0, 1});
    ASSERT_TRUE(both);
    EXPECT_EQ(both->idle, 1700u);
    // One missing CPU voids the whole sum, since cpu0 alone would be a partial figure.
    EXPECT_FALSE(sum_cpu_lines(stat, {0, 2})) << "a CPU without a line";
    EXPECT_FALSE(sum_cpu_lines(stat, {}));
}

TEST(CpuMeter, ReadsACgroupQuota) {
    // Quota over period gives cores: 50000 / 100000 = 0.5.
    EXPECT_EQ(parse_cpu_max("100000 100000\n"), 1.0);
    EXPECT_EQ(parse_cpu_max("50000 100000"), 0.5);
    for (const char* none : {"max 100000", "", "x 100000", "100000 0"})
        EXPECT_FALSE(parse_cpu_max(none)) << none;
}

TEST(CpuMeter, ExtraWorkNeedsRoomInTheProcessAndOnTheMachine) {
    struct Case {
        double process;
        std::optional<double> idle;
        bool spare;
    };
    // With limits 0.9 and 0.5, a process at 0.95 or idle at 0.1 refuses; idle of exactly 0.5
    // passes, and unknown idle does not block.
    for (const Case& c : {Case{0.3, 1.2, true}, Case{0.95, 1.2, false}, Case{0.3, 0.1, false},
                          Case{0.3, std::nullopt, true}, Case{0.3, 0.5, true}})
        EXPECT_EQ(has_spare_cpu(c.process, c.idle, 0.9, 0.5), c.spare)
            << c.process << " cores, " << c.idle.value_or(-1) << " idle";
}

TEST(CpuMeter, MeasuresThisProcessAndTheMachine) {
    // Compared with the process's own CPU clock over the same span, so a busy machine (which
    // gives the spinning thread less than a core) does not matter.
    const auto cpu_now = [] {
        timespec t{};
        clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
        return t.tv_sec + t.tv_nsec / 1e9;
    };
    // Built just before the clocks are read, so both measure nearly the same span.
    CpuMeter meter;
    const auto start = std::chrono::steady_clock::now();
    const double cpu_start = cpu_now();
    volatile unsigned long spin = 0;
    while (std::chrono::steady_clock::now() < start + std::chrono::milliseconds(600))
        spin = spin + 1;
    const double expected =
        (cpu_now() - cpu_start) /
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    EXPECT_NEAR(meter.cores(), expected, 0.15);
    ASSERT_TRUE(meter.idle_cores());
    EXPECT_GE(*meter.idle_cores(), 0.0);
}

}  // namespace
}  // namespace kx::process
