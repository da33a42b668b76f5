// How many cores this process used lately (getrusage) and how many the whole machine left idle
// (/proc/stat): sampled on each call, averaged over at least half a second.
#pragma once

#include <chrono>
#include <optional>
#include <string_view>

namespace kx::process {

// The machine's CPU time, in clock ticks, from /proc/stat's "cpu" line.
struct MachineTicks {
    unsigned long long idle = 0;  // idle and waiting for I/O
    unsigned long long total = 0;
};
std::optional<MachineTicks> parse_cpu_line(std::string_view line);

class CpuMeter {
public:
    CpuMeter();
    // The latest figures; cheap to call often.
    double cores();
    // Cores the machine left idle over the same span; nullopt where /proc/stat cannot be read.
    std::optional<double> idle_cores() const { return idle_cores_; }

private:
    static double cpu_seconds();
    std::chrono::steady_clock::time_point at_;
    double cpu_at_ = 0;
    double cores_ = 0;
    std::optional<MachineTicks> machine_at_;
    std::optional<double> idle_cores_;
};

// Whether extra work (frames drawn ahead of their beat) may be done: this process uses less than
// `max_cores`, and the machine, which it may share with other programs, has at least
// `min_idle_cores` left idle (or cannot tell).
bool has_spare_cpu(double process_cores, std::optional<double> idle_cores, double max_cores,
                   double min_idle_cores);

}  // namespace kx::process
