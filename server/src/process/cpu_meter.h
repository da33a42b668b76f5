// How many cores this process used lately (getrusage), how many it may use (its CPU affinity
// and its cgroup's quota: `taskset`, a container's or a systemd unit's CPU limit) and how many of
// those the machine left idle (/proc/stat's lines of those CPUs): sampled on each call, averaged
// over at least half a second.
#pragma once

#include <chrono>
#include <optional>
#include <string_view>
#include <vector>

namespace kx::process {

// CPU time, in clock ticks, from a line of /proc/stat: "cpu" for the whole machine, or
// "cpuN" for one CPU.
struct MachineTicks {
    unsigned long long idle = 0;  // idle and waiting for I/O
    unsigned long long total = 0;
};
std::optional<MachineTicks> parse_cpu_line(std::string_view line, std::string_view label = "cpu");
// Sums the lines of the CPUs in `cpus` from the text of /proc/stat; nothing when one is missing.
std::optional<MachineTicks> sum_cpu_lines(std::string_view stat, const std::vector<int>& cpus);
// The cores a cgroup v2 "cpu.max" grants ("max 100000" is no limit; "50000 100000" half a core).
std::optional<double> parse_cpu_max(std::string_view text);

class CpuMeter {
public:
    CpuMeter();
    // The latest figures; cheap to call often.
    double cores();
    // Cores the machine left idle over the same span, of those this process may run on; nullopt
    // where /proc/stat cannot be read.
    std::optional<double> idle_cores() const { return idle_cores_; }
    // Cores this process may use, as of the latest sample.
    double available_cores() const { return available_; }

private:
    static double cpu_seconds();
    void read_limits();
    std::chrono::steady_clock::time_point at_;
    double cpu_at_ = 0;
    double cores_ = 0;
    std::vector<int> cpus_;  // this process's CPUs (affinity)
    double available_ = 1;
    std::optional<MachineTicks> machine_at_;
    std::optional<double> idle_cores_;
};

// Whether extra work (frames drawn ahead of their beat) may be done: this process uses less than
// `max_cores`, and the machine, which it may share with other programs, has at least
// `min_idle_cores` left idle (or cannot tell).
bool has_spare_cpu(double process_cores, std::optional<double> idle_cores, double max_cores,
                   double min_idle_cores);

}  // namespace kx::process
