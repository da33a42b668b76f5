/*
 * Turns running counters, the process's CPU time and the ticks in /proc/stat, into rates by
 * comparing two samples. The constructor takes the first sample and cores() the later ones;
 * cores() also refreshes the limits and the idle figure, so the other getters change only through
 * it. The parsers work on text alone and answer nullopt for what they cannot use, which leaves the
 * idle figure empty or the quota ignored. No lock guards the samples, so calls on one meter must
 * not overlap.
 */
#include "process/cpu_meter.h"

#include <sched.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <sstream>
#include <string>

namespace kx::process {
namespace {

std::string read_text(const std::string& path) {
    std::ifstream in(path);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

std::vector<int> affinity() {
    std::vector<int> cpus;
    cpu_set_t set;
    CPU_ZERO(&set);
    // Pid 0 means the calling thread. On failure the list stays empty and read_limits() puts CPU 0
    // in it.
    if (sched_getaffinity(0, sizeof set, &set) == 0)
        for (int c = 0; c < CPU_SETSIZE; ++c)
            if (CPU_ISSET(c, &set)) cpus.push_back(c);
    return cpus;
}

// The quota of this process's cgroup (v2), if it has one.
std::optional<double> cgroup_cores() {
    std::istringstream in(read_text("/proc/self/cgroup"));
    for (std::string line; std::getline(in, line);) {
        // The v2 entry looks like "0::/a/b"; without its first three characters it leads to
        // /sys/fs/cgroup/a/b/cpu.max.
        if (line.rfind("0::", 0) != 0) continue;
        return parse_cpu_max(read_text("/sys/fs/cgroup" + line.substr(3) + "/cpu.max"));
    }
    return std::nullopt;
}

}  // namespace

std::optional<MachineTicks> parse_cpu_line(std::string_view line, std::string_view label) {
    // cpu  user nice system idle iowait irq softirq steal guest guest_nice
    std::istringstream in{std::string(line)};
    std::string first;
    in >> first;
    if (first != label) return std::nullopt;
    MachineTicks t;
    unsigned long long v = 0;
    int fields = 0;
    while (fields < 8 && in >> v) {  // guest time is already inside user and nice
        t.total += v;
        // Counting from 0, these are idle and iowait: "cpu 10 0 5 80 5 0 0 0" gives 85 idle of 100
        // in total.
        if (fields == 3 || fields == 4) t.idle += v;
        ++fields;
    }
    if (fields < 4) return std::nullopt;
    return t;
}

std::optional<MachineTicks> sum_cpu_lines(std::string_view stat, const std::vector<int>& cpus) {
    MachineTicks sum;
    std::size_t found = 0;
    std::istringstream in{std::string(stat)};
    for (std::string line; std::getline(in, line);) {
        if (line.rfind("cpu", 0) != 0 || line.size() < 4 || line[3] < '0' || line[3] > '9')
            continue;
        const int cpu = std::atoi(line.c_str() + 3);
        if (std::find(cpus.begin(), cpus.end(), cpu) == cpus.end()) continue;
        const auto t = parse_cpu_line(line, "cpu" + std::to_string(cpu));
        if (!t) return std::nullopt;
        sum.idle += t->idle;
        sum.total += t->total;
        ++found;
    }
    // A CPU that has no line, or is listed twice in `cpus`, makes the counts differ, and no
    // partial sum is returned.
    if (cpus.empty() || found != cpus.size()) return std::nullopt;
    return sum;
}

std::optional<double> parse_cpu_max(std::string_view text) {
    std::istringstream in{std::string(text)};
    std::string quota;
    double period = 0;
    if (!(in >> quota >> period) || quota == "max" || period <= 0) return std::nullopt;
    try {
        const double q = std::stod(quota);
        return q > 0 ? std::optional<double>(q / period) : std::nullopt;
    } catch (...) {
        return std::nullopt;
    }
}

bool has_spare_cpu(double process_cores, std::optional<double> idle_cores, double max_cores,
                   double min_idle_cores) {
    return process_cores < max_cores && (!idle_cores || *idle_cores >= min_idle_cores);
}

CpuMeter::CpuMeter() : at_(std::chrono::steady_clock::now()), cpu_at_(cpu_seconds()) {
    // Must come before the sum below, which reads the cpus_ filled here.
    read_limits();
    machine_at_ = sum_cpu_lines(read_text("/proc/stat"), cpus_);
}

double CpuMeter::cpu_seconds() {
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    return u.ru_utime.tv_sec + u.ru_stime.tv_sec + (u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

// Both may change while the server runs (`taskset -p`, a unit's limit changed).
void CpuMeter::read_limits() {
    cpus_ = affinity();
    if (cpus_.empty()) cpus_.push_back(0);
    available_ = static_cast<double>(cpus_.size());
    // A quota can only lower the figure: 4 CPUs with a quota of 1.5 give 1.5, with a quota of 8
    // they give 4.
    if (const auto quota = cgroup_cores()) available_ = std::min(available_, *quota);
}

double CpuMeter::cores() {
    const auto now = std::chrono::steady_clock::now();
    const double wall = std::chrono::duration<double>(now - at_).count();
    // Too soon for a new sample: the old figure is returned and the baseline stays, so the span
    // keeps growing until it is long enough.
    if (wall < 0.5) return cores_;
    const double cpu = cpu_seconds();
    cores_ = (cpu - cpu_at_) / wall;
    at_ = now;
    cpu_at_ = cpu;
    const std::vector<int> before = cpus_;
    read_limits();
    const auto machine = sum_cpu_lines(read_text("/proc/stat"), cpus_);
    // Ticks are comparable only over the same CPUs. Requiring the total to grow also rules out a
    // division by zero and a wrapped unsigned total.
    if (machine && machine_at_ && cpus_ == before && machine->total > machine_at_->total) {
        const double idle_share = static_cast<double>(machine->idle - machine_at_->idle) /
                                  static_cast<double>(machine->total - machine_at_->total);
        // Half idle on 4 CPUs is 2 cores, cut to 1.5 where that is all the process may use.
        idle_cores_ = std::min(idle_share * static_cast<double>(cpus_.size()), available_);
    } else {
        idle_cores_.reset();
    }
    machine_at_ = machine;
    return cores_;
}

}  // namespace kx::process
