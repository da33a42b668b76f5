// Connections open at once, per client address and in all. Checked when a connection is
// accepted: one that would pass either cap is refused (closed at once); connections already
// open are never dropped to make room. IPv6 addresses count by their /64 network, as one
// machine commonly holds many addresses of its network. Not thread-safe: the listener's I/O
// thread is its only user.
#pragma once

#include <cstddef>
#include <string>
#include <unordered_map>

namespace kx {

class ConnectionCounter {
public:
    ConnectionCounter(std::size_t per_address, std::size_t total)
        : per_address_(per_address), total_(total) {}

    // Counts a new connection from `address` and returns true, or returns false (and counts
    // nothing) when the address or the server is at its cap. `capped` false counts the
    // connection in the total only (a trusted proxy speaks for many clients).
    bool open(const std::string& address, bool capped = true);
    // Ends a connection that open() counted, with the same arguments.
    void close(const std::string& address, bool capped = true);

    std::size_t open_total() const { return open_total_; }
    std::size_t open_from(const std::string& address) const;
    std::size_t tracked() const { return per_key_.size(); }  // addresses with a connection

private:
    std::size_t per_address_;
    std::size_t total_;
    std::size_t open_total_ = 0;
    std::unordered_map<std::string, std::size_t> per_key_;
};

}  // namespace kx
