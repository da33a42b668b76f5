// When each signed-in user last showed signs of life: a signed-in request, or a live driver
// connection at the station they hold. A holder silent for the limit is taken to have walked
// away, so their station does not block every match until the server restarts. Thread-safe.
#pragma once

#include <mutex>
#include <string>
#include <unordered_map>

#include "core/millis.h"

namespace kx {

class Presence {
public:
    static constexpr Millis kAbsenceLimit = 60'000;

    explicit Presence(Millis limit = kAbsenceLimit) : limit_(limit) {}

    Millis limit() const { return limit_; }
    void seen(const std::string& user, Millis now);
    void forget(const std::string& user);
    // True once `user` has not been seen for the limit or longer. A user not seen before counts
    // as seen now.
    bool absent(const std::string& user, Millis now);

private:
    Millis limit_;
    std::mutex mutex_;
    std::unordered_map<std::string, Millis> last_seen_;  // only accounts' names, so bounded
};

}  // namespace kx
