#include "media/view/encoder_effort.h"

#include <algorithm>

namespace kx::media {
namespace {

using namespace std::chrono_literals;
constexpr double kKeptUp = 0.95;  // of the frames due (28.5 a second): less is falling behind
constexpr double kTooFew = 10;    // frames due: too few to judge by
constexpr int kShortInARow = 3;   // checks: a key frame or a slow second is no trend
// On trial the machine was too busy a moment ago: one slow second ends the trial, since each
// second of it behind stutters every view.
constexpr int kShortOnTrial = 1;
constexpr auto kWaitAtLeast = 30s;
constexpr auto kWaitAtMost = 8min;
constexpr auto kTrial = 10s;

}  // namespace

bool EncoderEffort::update(double due, double encoded, Clock::time_point now) {
    const bool fell_short = due >= kTooFew && encoded < kKeptUp * due;
    short_in_a_row_ = fell_short ? short_in_a_row_ + 1 : 0;
    if (saving_) {
        if (now - since_ >= wait_) {
            saving_ = false;
            on_trial_ = true;
            short_in_a_row_ = 0;
            since_ = now;
        }
    } else if (short_in_a_row_ >= (on_trial_ ? kShortOnTrial : kShortInARow)) {
        // A trial that fell behind makes the next wait longer.
        wait_ = on_trial_ ? std::min<Clock::duration>(2 * wait_, kWaitAtMost) : kWaitAtLeast;
        saving_ = true;
        on_trial_ = false;
        since_ = now;
    } else if (on_trial_ && now - since_ >= kTrial) {
        on_trial_ = false;  // it keeps up at full effort again
    }
    return saving_;
}

}  // namespace kx::media
