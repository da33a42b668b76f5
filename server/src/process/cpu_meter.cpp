#include "process/cpu_meter.h"

#include <sys/resource.h>

namespace kx::process {

CpuMeter::CpuMeter() : at_(std::chrono::steady_clock::now()), cpu_at_(cpu_seconds()) {}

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
    return cores_;
}

}  // namespace kx::process
