/*
 * Limits sign-in attempts with a sliding window of failure times, kept oldest first for each pair
 * of user and address. The public calls take the mutex, and prune relies on its caller holding it.
 */
#include "core/sign_in_limiter.h"

namespace kx {

std::string SignInLimiter::key(const std::string& user, const std::string& address) {
    // The separator keeps "ab" with "c" apart from "a" with "bc".
    return user + '\n' + address;
}

// With 3 failures allowed in 1000 ms and failures at 0, 400 and 700, a call at 800 returns 0 +
// 1000 - 800 = 200.
Millis SignInLimiter::retry_after(const std::string& user, const std::string& address, Millis now) {
    std::lock_guard lock(mutex_);
    const auto it = failures_.find(key(user, address));
    if (it == failures_.end()) return 0;
    auto& times = it->second;
    while (!times.empty() && times.front() + window_ <= now) times.pop_front();
    if (static_cast<int>(times.size()) < max_failures_) return 0;
    // Allowed again once the oldest counted failure leaves the window.
    return times[times.size() - max_failures_] + window_ - now;
}

void SignInLimiter::record_failure(const std::string& user, const std::string& address,
                                   Millis now) {
    std::lock_guard lock(mutex_);
    auto& times = failures_[key(user, address)];
    times.push_back(now);
    if (static_cast<int>(times.size()) > max_failures_) times.pop_front();
    // Sweeping only above this size spares ordinary failures a full scan.
    if (failures_.size() > 4096) prune(now);
}

void SignInLimiter::record_success(const std::string& user, const std::string& address) {
    std::lock_guard lock(mutex_);
    failures_.erase(key(user, address));
}

void SignInLimiter::prune(Millis now) {
    for (auto it = failures_.begin(); it != failures_.end();) {
        if (it->second.empty() || it->second.back() + window_ <= now) {
            it = failures_.erase(it);
        } else {
            ++it;
        }
    }
}

}  // namespace kx
