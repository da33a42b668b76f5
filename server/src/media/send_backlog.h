// What may wait toward one connection's channels while its transport does not deliver. A
// channel's sends queue in the server until the peer acknowledges them; a peer that stops
// reading but keeps sending (every input packet is echoed) would grow that queue without end.
// So nothing more is queued on a channel holding kLimitBytes, and a connection whose channels
// stay that full is ended.
#pragma once

#include <cstdint>

namespace kx::media {

class SendBacklog {
public:
    // About 3,000 echoes or 12 s of two pads' input: far more than a working link ever holds.
    static constexpr std::uint64_t kLimitBytes = 64 * 1024;
    // Checks in a row (one a second) over the limit that end the connection.
    static constexpr int kStuckChecks = 5;

    // Whether a message may join `queued` bytes already waiting on its channel.
    static bool may_send(std::uint64_t queued) { return queued < kLimitBytes; }

    // Once a second, with the fullest channel's queue: whether the connection has stayed full
    // for kStuckChecks checks in a row.
    bool stuck(std::uint64_t queued) {
        full_checks_ = may_send(queued) ? 0 : full_checks_ + 1;
        return full_checks_ >= kStuckChecks;
    }

private:
    int full_checks_ = 0;
};

}  // namespace kx::media
