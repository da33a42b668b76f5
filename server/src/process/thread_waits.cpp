/*
 * Measures how long chosen threads sat runnable without getting a core. Each call to share() walks
 * the process's task directory, picks threads by name prefix and sets each one's cumulative wait
 * against the figure kept from the call before. It replaces that state every time, so results
 * depend on how often it is called.
 */
#include "process/thread_waits.h"

#include <dirent.h>

#include <algorithm>
#include <fstream>
#include <sstream>

namespace kx::process {
namespace {

std::string read_line(const std::string& path) {
    std::ifstream in(path);
    std::string line;
    std::getline(in, line);
    return line;
}

}  // namespace

// The first number is read only to get past it; text without two numbers, such as an empty line,
// gives nothing.
std::optional<std::uint64_t> parse_schedstat_wait(std::string_view text) {
    std::istringstream in{std::string(text)};
    std::uint64_t cpu = 0, wait = 0;
    if (!(in >> cpu >> wait)) return std::nullopt;
    return wait;
}

double ThreadWaits::share() {
    const auto now = std::chrono::steady_clock::now();
    std::vector<std::pair<int, std::uint64_t>> seen;
    std::uint64_t waited = 0;
    if (DIR* dir = opendir("/proc/self/task")) {
        while (const dirent* e = readdir(dir)) {
            const int tid = std::atoi(e->d_name);
            // Skips "." and "..", which atoi turns into 0.
            if (tid <= 0) continue;
            const std::string base = std::string("/proc/self/task/") + e->d_name;
            const std::string comm = read_line(base + "/comm");
            if (std::none_of(prefixes_.begin(), prefixes_.end(),
                             [&](const std::string& p) { return comm.rfind(p, 0) == 0; }))
                continue;
            const auto wait = parse_schedstat_wait(read_line(base + "/schedstat"));
            // A thread may end during the walk; its files then yield no numbers.
            if (!wait) continue;
            seen.emplace_back(tid, *wait);
            const auto before = std::find_if(seen_.begin(), seen_.end(),
                                             [tid](const auto& s) { return s.first == tid; });
            // The counters are unsigned, so a smaller value under a known id must not be
            // subtracted.
            if (before != seen_.end() && *wait >= before->second) waited += *wait - before->second;
        }
        closedir(dir);
    }
    const double wall = std::chrono::duration<double>(now - at_).count();
    const bool first = at_ == std::chrono::steady_clock::time_point{};
    seen_ = std::move(seen);
    at_ = now;
    // Nanoseconds become seconds first: 50,000,000 ns waited over 0.5 s gives 0.1. Waits add up
    // across threads, so the result can exceed 1.
    return first || wall <= 0 ? 0.0 : static_cast<double>(waited) / 1e9 / wall;
}

}  // namespace kx::process
