/*
 * Keeps a total and a count per client key; open() tests the caps before raising either number,
 * and close() lowers what open() raised.
 */
#include "http/connection_counter.h"

#include "signin_policy/address_budget.h"

namespace kx {

bool ConnectionCounter::open(const std::string& address, bool capped) {
    if (open_total_ >= total_) return false;
    if (capped) {
        std::size_t& n = per_key_[client_key(address)];
        if (n >= per_address_) return false;
        ++n;
    }
    ++open_total_;
    return true;
}

void ConnectionCounter::close(const std::string& address, bool capped) {
    if (open_total_ > 0) --open_total_;
    if (!capped) return;
    const auto it = per_key_.find(client_key(address));
    if (it == per_key_.end()) return;
    // Erasing at zero keeps the map from growing with every address that ever connected.
    if (--it->second == 0) per_key_.erase(it);
}

std::size_t ConnectionCounter::open_from(const std::string& address) const {
    const auto it = per_key_.find(client_key(address));
    return it == per_key_.end() ? 0 : it->second;
}

}  // namespace kx
