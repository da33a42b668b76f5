#include "process/cpu_meter.h"

#include <sys/resource.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>

namespace kx::process {
namespace {

std::optional<MachineTicks> read_machine_ticks() {
    std::ifstream in("/proc/stat");
    std::string line;
    if (!std::getline(in, line)) return std::nullopt;
    return parse_cpu_line(line);
}

}  // namespace

std::optional<MachineTicks> parse_cpu_line(std::string_view line) {
    // cpu  user nice system idle iowait irq softirq steal guest guest_nice
    std::istringstream in{std::string(line)};
    std::string label;
    in >> label;
    if (label != "cpu") return std::nullopt;
    MachineTicks t;
    unsigned long long v = 0;
    int fields = 0;
    while (fields < 8 && in >> v) {  // guest time is already inside user and nice
        t.total += v;
        if (fields == 3 || fields == 4) t.idle += v;
        ++fields;
    }
    if (fields < 4) return std::nullopt;
    return t;
}

bool has_spare_cpu(double process_cores, std::optional<double> idle_cores, double max_cores,
                   double min_idle_cores) {
    return process_cores < max_cores && (!idle_cores || *idle_cores >= min_idle_cores);
}

CpuMeter::CpuMeter()
    : at_(std::chrono::steady_clock::now()),
      cpu_at_(cpu_seconds()),
      machine_at_(read_machine_ticks()) {}

double CpuMeter::cpu_seconds() {
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    return u.ru_utime.tv_sec + u.ru_stime.tv_sec + (u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

double CpuMeter::cores() {
    const auto now = std::chrono::steady_clock::now();
    const double wall = std::chrono::duration<double>(now - at_).count();
    if (wall < 0.5) return cores_;
    const double cpu = cpu_seconds();
    cores_ = (cpu - cpu_at_) / wall;
    at_ = now;
    cpu_at_ = cpu;
    const auto machine = read_machine_ticks();
    if (machine && machine_at_ && machine->total > machine_at_->total) {
        const double idle_share = static_cast<double>(machine->idle - machine_at_->idle) /
                                  static_cast<double>(machine->total - machine_at_->total);
        idle_cores_ = idle_share * static_cast<double>(sysconf(_SC_NPROCESSORS_ONLN));
    } else {
        idle_cores_.reset();
    }
    machine_at_ = machine;
    return cores_;
}

}  // namespace kx::process
