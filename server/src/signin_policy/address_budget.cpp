/*
 * Keeps one time per key, the moment its budget is full again: a take moves it one refill period
 * later and a refund moves it back. A key without an entry has a full budget, so entries whose
 * time has passed can be dropped without changing an answer. client_key() builds the key; the
 * class does not apply it itself.
 */
#include "signin_policy/address_budget.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cstdio>

namespace kx {

Millis AddressBudget::full_at(const std::string& address, Millis now) const {
    const auto it = spent_until_.find(address);
    return it == spent_until_.end() ? now : std::max(now, it->second);
}

Millis AddressBudget::take(const std::string& address, Millis now) {
    std::lock_guard lock(mutex_);
    const Millis full = full_at(address, now);
    // Spending one more check moves the moment the bucket is full again one period later; it
    // may be at most `burst_` periods away.
    const Millis next = full + refill_every_;
    // With a burst of 10 and 2,000 ms per refill, ten takes at time 0 move the stored time to
    // 20,000. An eleventh would reach 22,000, so it returns 2,000 and stores nothing.
    const Millis limit = now + static_cast<Millis>(burst_) * refill_every_;
    if (next > limit) return next - limit;
    spent_until_[address] = next;
    if (sweeps_.due(spent_until_.size(), now, full_period())) prune(now);
    return 0;
}

void AddressBudget::refund(const std::string& address, Millis now) {
    std::lock_guard lock(mutex_);
    const auto it = spent_until_.find(address);
    if (it == spent_until_.end()) return;
    it->second -= refill_every_;
    if (it->second <= now) spent_until_.erase(it);
}

std::size_t AddressBudget::tracked() const {
    std::lock_guard lock(mutex_);
    return spent_until_.size();
}

void AddressBudget::prune(Millis now) {
    std::erase_if(spent_until_, [now](const auto& entry) { return entry.second <= now; });
    sweeps_.swept(spent_until_.size(), now);
}

std::string client_key(const std::string& address) {
    in6_addr v6{};
    // Text that does not parse as IPv6, plain IPv4 included, is its own key.
    if (inet_pton(AF_INET6, address.c_str(), &v6) != 1) return address;
    const unsigned char* b = v6.s6_addr;
    const bool v4_mapped = std::all_of(b, b + 10, [](unsigned char c) { return c == 0; }) &&
                           b[10] == 0xFF && b[11] == 0xFF;
    char text[64];
    if (v4_mapped) {
        std::snprintf(text, sizeof text, "%u.%u.%u.%u", b[12], b[13], b[14], b[15]);
    } else {
        std::snprintf(text, sizeof text, "%02x%02x:%02x%02x:%02x%02x:%02x%02x::/64", b[0], b[1],
                      b[2], b[3], b[4], b[5], b[6], b[7]);
    }
    return text;
}

}  // namespace kx
