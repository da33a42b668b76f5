// Slows down password guessing: after a few failed sign-ins for one user name from one client
// address, further attempts from there are refused for a while. An attempt is counted from the
// moment it is let through, so guesses sent in parallel cannot all slip in before the first
// failure is recorded.
#pragma once

#include <deque>
#include <mutex>
#include <string>
#include <unordered_map>

#include "core/millis.h"
#include "signin_policy/sweep_schedule.h"

namespace kx {

class FailureLimiter {
public:
    // How long a refusal asks to wait when only attempts still being checked fill the limit.
    static constexpr Millis kInFlightRetry = 1'000;

    explicit FailureLimiter(int max_failures = 5, Millis window = 60'000)
        : max_failures_(max_failures), window_(window) {}

    // Lets one attempt through (returns 0; it then counts as in flight until finish()), or
    // returns how long until the next attempt is allowed.
    Millis reserve(const std::string& user, const std::string& address, Millis now);

    enum class Result { Failed, Succeeded, NotChecked };
    // Ends a reserved attempt. A success clears the failures of this name and address.
    void finish(const std::string& user, const std::string& address, Result result, Millis now);

    std::size_t tracked() const;  // name and address pairs held in memory

private:
    struct Entry {
        std::deque<Millis> failures;  // at most max_failures_, oldest first
        int in_flight = 0;
    };
    static std::string key(const std::string& user, const std::string& address);
    void forget_expired(Entry& entry, Millis now) const;
    void prune(Millis now);  // under mutex_

    int max_failures_;
    Millis window_;
    mutable std::mutex mutex_;
    std::unordered_map<std::string, Entry> entries_;
    SweepSchedule sweeps_;
};

}  // namespace kx
