// How many cores this process used lately, from getrusage: sampled on each call, averaged over
// at least half a second.
#pragma once

#include <chrono>

namespace kx::process {

class CpuMeter {
public:
    CpuMeter();
    // The latest figure; cheap to call often.
    double cores();

private:
    static double cpu_seconds();
    std::chrono::steady_clock::time_point at_;
    double cpu_at_ = 0;
    double cores_ = 0;
};

}  // namespace kx::process
