/*
 * Picks an encoding with hysteresis, so a rate hovering near the threshold does not make it flap.
 * With a main rate of 4 Mbit/s, a listener drops to Low below 3.2 and returns only at 4 or more,
 * after 20 s in Low. A driver gets Main at once, whatever the rate.
 */
#include "encoding_choice.h"

namespace kx::media {
namespace {

using namespace std::chrono_literals;
constexpr double kDownBelow = 0.8;  // of the main rate
constexpr auto kLowAtLeast = 20s;

}  // namespace

Encoding EncodingChoice::update(bool driver, bool heard, double usable_bps, double main_bps,
                                Clock::time_point now) {
    Encoding next = current_;
    if (driver) {
        next = Encoding::Main;
    } else if (!heard) {
        // keep
    } else if (current_ == Encoding::Main) {
        if (usable_bps < kDownBelow * main_bps) next = Encoding::Low;
    } else if (now - since_ >= kLowAtLeast && usable_bps >= main_bps) {
        next = Encoding::Main;
    }
    if (next != current_) {
        current_ = next;
        since_ = now;
    }
    return current_;
}

}  // namespace kx::media
