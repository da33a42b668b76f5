#include "encoding_choice.h"

#include <algorithm>

namespace kx::media {
namespace {

using namespace std::chrono_literals;
constexpr double kDownBelow = 0.8;  // of the main rate, for a watcher
constexpr double kUpFrom = 1.3;     // of the floor
constexpr auto kLowAtLeast = 20s;

}  // namespace

Encoding EncodingChoice::update(bool driver, bool heard, double usable_bps, double main_bps,
                                Clock::time_point now) {
    Encoding next = current_;
    if (!heard) {
        // keep
    } else if (current_ == Encoding::Main) {
        if (usable_bps < kMainFloorBps || (!driver && usable_bps < kDownBelow * main_bps))
            next = Encoding::Low;
    } else if (now - since_ >= kLowAtLeast) {
        const double needed =
            driver ? kUpFrom * kMainFloorBps : std::max(kUpFrom * kMainFloorBps, main_bps);
        if (usable_bps >= needed) next = Encoding::Main;
    }
    if (next != current_) {
        current_ = next;
        since_ = now;
    }
    return current_;
}

}  // namespace kx::media
