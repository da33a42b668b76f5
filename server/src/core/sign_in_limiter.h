// Slows down password guessing: after a few failed sign-ins for one user name from one client
// address, further attempts from there are refused for a while.
#pragma once

#include <deque>
#include <mutex>
#include <string>
#include <unordered_map>

#include "core/timeline.h"  // Millis

namespace kx {

class SignInLimiter {
public:
    explicit SignInLimiter(int max_failures = 5, Millis window = 60'000)
        : max_failures_(max_failures), window_(window) {}

    // 0 when an attempt is allowed now, otherwise how long until the next one is.
    Millis retry_after(const std::string& user, const std::string& address, Millis now);
    void record_failure(const std::string& user, const std::string& address, Millis now);
    void record_success(const std::string& user, const std::string& address);

private:
    static std::string key(const std::string& user, const std::string& address);
    void prune(Millis now);

    int max_failures_;
    Millis window_;
    std::mutex mutex_;
    std::unordered_map<std::string, std::deque<Millis>> failures_;
};

}  // namespace kx
