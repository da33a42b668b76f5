#include "media/view/encoding_choice.h"

namespace kx::media {
namespace {

using namespace std::chrono_literals;
constexpr double kDownBelow = 0.8;  // of the main rate
constexpr auto kLowAtLeast = 20s;
constexpr double kDriverDownBelow = 400'000;
constexpr double kDriverUpFrom = 480'000;
constexpr auto kDriverShortFor = 2s;

}  // namespace

Encoding EncodingChoice::update(bool driver, bool heard, double usable_bps, double main_bps,
                                Clock::time_point now) {
    Encoding next = current_;
    // Down as a watcher, relative to the main rate: as the driver only its own link counts.
    const bool became_driver = driver && !was_driver_;
    was_driver_ = driver;
    if (driver) {
        // The driver's own link alone decides: below about 400 kbit/s a 1280-wide picture
        // turns to mush and key frames overflow the queue, so the driver sees the smaller one.
        if (!heard) {
            // keep
        } else if (current_ == Encoding::Main) {
            // Not on the dip of one congestion: only when the link stays that slow.
            if (usable_bps >= kDriverDownBelow) {
                short_since_ = {};
            } else if (short_since_ == Clock::time_point{}) {
                short_since_ = now;
            } else if (now - short_since_ >= kDriverShortFor) {
                next = Encoding::Low;
            }
        } else if ((became_driver || now - since_ >= kLowAtLeast) && usable_bps >= kDriverUpFrom) {
            next = Encoding::Main;
        }
    } else if (!heard) {
        // keep
    } else if (current_ == Encoding::Main) {
        if (usable_bps < kDownBelow * main_bps) next = Encoding::Low;
    } else if (now - since_ >= kLowAtLeast && usable_bps >= main_bps) {
        next = Encoding::Main;
    }
    if (next != current_) {
        current_ = next;
        short_since_ = {};
        since_ = now;
    }
    return current_;
}

}  // namespace kx::media
