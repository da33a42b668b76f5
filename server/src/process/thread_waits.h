// How long some of this process's threads waited for a core: the kernel's run-queue delay of
// each thread (/proc/self/task/*/schedstat), summed over the threads whose names start with one
// of the given prefixes. On a machine shared with other programs, CPU left idle does not tell
// whether the server has room (the scheduler may give it what others use); its own threads
// waiting does.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kx::process {

// The run-queue delay, in ns, from the text of a schedstat file ("cpu_ns wait_ns slices").
std::optional<std::uint64_t> parse_schedstat_wait(std::string_view text);

class ThreadWaits {
public:
    explicit ThreadWaits(std::vector<std::string> prefixes) : prefixes_(std::move(prefixes)) {}
    // The waits since the previous call, as a share of the wall time between them (0.1: those
    // threads together waited 100 ms a second). The first call, and threads new since the last,
    // count from then on.
    double share();

private:
    std::vector<std::string> prefixes_;
    std::vector<std::pair<int, std::uint64_t>> seen_;  // thread id, its wait at the last call
    std::chrono::steady_clock::time_point at_{};
};

}  // namespace kx::process
