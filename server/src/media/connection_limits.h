// How many WebRTC connections may exist at once. Every connection costs a webrtcbin branch with
// its own encryption and sending; one user, the watchers together, and offers still being
// answered (the costly part) each have a cap, so no one can exhaust the server. Thread-safe.
#pragma once

#include <cstddef>
#include <map>
#include <mutex>
#include <string>

#include "service/media_side.h"

namespace kx::media {

struct ConnectionCaps {
    std::size_t per_user = 4;  // a driver view and a few watching screens
    std::size_t watchers = 0;  // --max-watchers, default in cli/options.h
    std::size_t pending = 8;   // offers being answered, over all users
};

// A connection admitted (ticket above 0), or the answer refusing it.
struct Admission {
    int ticket = 0;
    OfferResult refusal;
    bool ok() const { return ticket > 0; }
};

class ConnectionLimits {
public:
    explicit ConnectionLimits(ConnectionCaps caps = {}) : caps_(caps) {}

    const ConnectionCaps& caps() const { return caps_; }
    // Counts a new connection, still waiting for its answer, or refuses it.
    Admission admit(const std::string& user, bool watcher);
    // The offer has its answer (or failed): the connection no longer counts as pending.
    void answered(int ticket);
    // The connection is gone. Unknown or already released tickets are ignored.
    void release(int ticket);

private:
    struct Entry {
        std::string user;
        bool watcher = false;
        bool pending = true;
    };

    ConnectionCaps caps_;
    mutable std::mutex mutex_;
    std::map<int, Entry> entries_;
    int next_ticket_ = 1;
};

}  // namespace kx::media
