/*
 * Keeps each user's latest sighting under one mutex and measures absence from it.
 */
#include "core/presence.h"

namespace kx {

void Presence::seen(const std::string& user, Millis now) {
    std::lock_guard lock(mutex_);
    Millis& last = last_seen_[user];
    // An older time arriving late must not move the sighting back.
    if (now > last) last = now;
}

void Presence::forget(const std::string& user) {
    std::lock_guard lock(mutex_);
    last_seen_.erase(user);
}

bool Presence::absent(const std::string& user, Millis now) {
    std::lock_guard lock(mutex_);
    const auto [it, inserted] = last_seen_.try_emplace(user, now);
    // With a limit of 60000, a user seen at 1000 is absent from 61000 on.
    return !inserted && now - it->second >= limit_;
}

}  // namespace kx
