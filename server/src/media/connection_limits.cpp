/*
 * Holds connections to three caps by walking the table of live tickets on every request, so there
 * are no separate counters to keep in step. A ticket enters the table as pending in admit(), loses
 * that mark in answered() and leaves in release(), all under one mutex.
 */
#include "media/connection_limits.h"

namespace kx::media {

Admission ConnectionLimits::admit(const std::string& user, bool watcher) {
    // Counting and inserting share one lock, so two simultaneous offers cannot both take the last
    // place.
    std::lock_guard lock(mutex_);
    std::size_t mine = 0, watchers = 0, pending = 0;
    for (const auto& [ticket, e] : entries_) {
        mine += e.user == user;
        watchers += e.watcher;
        pending += e.pending;
    }
    Admission out;
    // Pending connections count here too. With a cap of 4, a user holding three entries gets a
    // fourth, and the next request is refused.
    if (mine >= caps_.per_user) {
        out.refusal = {429,
                       {},
                       "You have " + std::to_string(caps_.per_user) +
                           " video connections open already, the most one user may have. Close "
                           "one and try again."};
    } else if (watcher && watchers >= caps_.watchers) {
        out.refusal = {503,
                       {},
                       caps_.watchers == 0 ? "Watching is turned off on this server."
                                           : "This server already shows video to " +
                                                 std::to_string(caps_.watchers) +
                                                 " watchers, its limit. Try again later."};
    } else if (pending >= caps_.pending) {
        out.refusal = {503,
                       {},
                       "Too many video connections are being set up right now. Try again in a "
                       "moment.",
                       1};
    } else {
        out.ticket = next_ticket_++;
        entries_.emplace(out.ticket, Entry{user, watcher, true});
    }
    return out;
}

void ConnectionLimits::answered(int ticket) {
    std::lock_guard lock(mutex_);
    // A ticket released before its answer was ready is passed over; indexing with [] would insert
    // it again.
    if (const auto it = entries_.find(ticket); it != entries_.end()) it->second.pending = false;
}

void ConnectionLimits::release(int ticket) {
    std::lock_guard lock(mutex_);
    entries_.erase(ticket);
}

}  // namespace kx::media
