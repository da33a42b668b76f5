// A budget of password checks per client address (a token bucket): a burst of `burst` checks,
// then one more every `refill_every`. It bounds what one machine can make the server hash,
// whatever names it sends.
#pragma once

#include <mutex>
#include <string>
#include <unordered_map>

#include "core/millis.h"
#include "signin_policy/sweep_schedule.h"

namespace kx {

class AddressBudget {
public:
    explicit AddressBudget(int burst = 10, Millis refill_every = 2'000)
        : burst_(burst), refill_every_(refill_every) {}

    // Takes one check from the address's budget (returns 0), or returns how long until one is
    // available again.
    Millis take(const std::string& address, Millis now);
    // Gives back a check that was taken but not spent.
    void refund(const std::string& address, Millis now);

    std::size_t tracked() const;  // addresses held in memory

private:
    // Checks available at `now` are `burst_ - (spent_until - now) / refill_every_`: the bucket
    // is full again at `spent_until`. One number per address, and an address whose bucket is
    // full needs no entry at all.
    Millis full_at(const std::string& address, Millis now) const;  // under mutex_
    void prune(Millis now);                                        // under mutex_
    Millis full_period() const { return static_cast<Millis>(burst_) * refill_every_; }

    int burst_;
    Millis refill_every_;
    mutable std::mutex mutex_;
    std::unordered_map<std::string, Millis> spent_until_;
    SweepSchedule sweeps_;
};

// The key under which a client address is limited: IPv4 as is (also when mapped into IPv6), IPv6 by
// its /64 network, since one machine commonly holds many addresses of its network.
std::string client_key(const std::string& address);

}  // namespace kx
