/*
 * Keeps, per pair of name and address, the times of recent failures and a count of attempts still
 * being checked. Both count toward the limit in reserve(), and finish() turns a reserved attempt
 * into a failure, a clean slate or nothing. Pairs with neither failures nor open attempts are
 * dropped, at once by finish() or later by a sweep.
 */
#include "signin_policy/failure_limiter.h"

#include <algorithm>

namespace kx {

std::string FailureLimiter::key(const std::string& user, const std::string& address) {
    // The newline keeps "ab" with "c" apart from "a" with "bc".
    return user + '\n' + address;
}

void FailureLimiter::forget_expired(Entry& entry, Millis now) const {
    while (!entry.failures.empty() && entry.failures.front() + window_ <= now) {
        entry.failures.pop_front();
    }
}

Millis FailureLimiter::reserve(const std::string& user, const std::string& address, Millis now) {
    std::lock_guard lock(mutex_);
    Entry& entry = entries_[key(user, address)];
    forget_expired(entry, now);
    const int failures = static_cast<int>(entry.failures.size());
    // With a limit of 5, three failures and two open attempts refuse the next one, which is told
    // to retry after kInFlightRetry.
    if (failures + entry.in_flight < max_failures_) {
        ++entry.in_flight;
        // The count is raised before the sweep, so prune() cannot erase the entry just reserved.
        if (sweeps_.due(entries_.size(), now, window_)) prune(now);
        return 0;
    }
    // Allowed again once the oldest counted failure leaves the window; while attempts are still
    // being checked, their outcome decides, so ask for a short wait.
    if (failures >= max_failures_) return entry.failures[failures - max_failures_] + window_ - now;
    return kInFlightRetry;
}

void FailureLimiter::finish(const std::string& user, const std::string& address, Result result,
                            Millis now) {
    std::lock_guard lock(mutex_);
    const auto it = entries_.find(key(user, address));
    if (it == entries_.end()) return;
    Entry& entry = it->second;
    entry.in_flight = std::max(0, entry.in_flight - 1);
    if (result == Result::Succeeded) entry.failures.clear();
    if (result == Result::Failed) {
        entry.failures.push_back(now);
        if (static_cast<int>(entry.failures.size()) > max_failures_) entry.failures.pop_front();
    }
    if (entry.failures.empty() && entry.in_flight == 0) entries_.erase(it);
}

std::size_t FailureLimiter::tracked() const {
    std::lock_guard lock(mutex_);
    return entries_.size();
}

void FailureLimiter::prune(Millis now) {
    for (auto it = entries_.begin(); it != entries_.end();) {
        forget_expired(it->second, now);
        if (it->second.failures.empty() && it->second.in_flight == 0) {
            it = entries_.erase(it);
        } else {
            ++it;
        }
    }
    sweeps_.swept(entries_.size(), now);
}

}  // namespace kx
