// When a table of expiring entries is swept: once it has doubled since the last sweep, and at
// least once per expiry period, so memory follows the live entries at a small average cost.
#pragma once

#include <algorithm>
#include <cstddef>

#include "core/millis.h"

namespace kx {

class SweepSchedule {
public:
    bool due(std::size_t size, Millis now, Millis period) const {
        return size >= at_size_ || now - swept_at_ >= period;
    }
    void swept(std::size_t size, Millis now) {
        swept_at_ = now;
        at_size_ = std::max(kMinSize, 2 * size);
    }

private:
    static constexpr std::size_t kMinSize = 4096;
    std::size_t at_size_ = kMinSize;
    Millis swept_at_ = 0;
};

}  // namespace kx
