#include "media/view/encoding_choice.h"

#include <algorithm>

#include "media/link/link_limits.h"

namespace kx::media {
namespace {

using namespace std::chrono_literals;
// Of the main rate. A watcher's first congestion cut alone takes its estimate to about 0.72 of
// it (the cut below what arrived, less the headroom): a probe's overshoot or a busy receiver.
// A link clearly short of the main rate shows more than that, or cuts again.
constexpr double kDownBelow = 0.6;
constexpr auto kLowAtLeast = 20s;
constexpr auto kLowAtMost = 160s;  // between trials of a watcher's link that keep failing
constexpr double kDriverDownBelow = 400'000;
constexpr double kDriverUpFrom = 480'000;
constexpr auto kDriverShortFor = 2s;
// ... and at once when even the main encoding's least rate does not fit (each of its key frames
// would overflow the link meanwhile).
constexpr double kDriverDownAtOnce = limits::kMainMinBps;
constexpr auto kTrial = 10s;
constexpr double kTrialCut = 0.9;  // of the rate the watcher moved up with

}  // namespace

Encoding EncodingChoice::update(bool driver, const LinkState& link, double main_bps,
                                Clock::time_point now) {
    const bool heard = link.heard;
    const double usable_bps = link.usable_bps;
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
            } else if (usable_bps < kDriverDownAtOnce) {
                next = Encoding::Low;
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
        // On trial the estimate still climbs from what the low encoding could prove: only a cut
        // (the link queued) ends the trial early.
        const bool on_trial = trial_from_ > 0 && now - since_ < kTrial;
        if (on_trial ? usable_bps < kTrialCut * trial_from_ : usable_bps < kDownBelow * main_bps)
            next = Encoding::Low;
    } else if (now - since_ >= low_for_ && (link.calm || usable_bps >= main_bps)) {
        next = Encoding::Main;
    }
    if (next != current_) {
        if (next == Encoding::Low) {
            // A link that failed its trial is tried less and less often: each trial queues on it.
            const bool failed = trial_from_ > 0 && now - since_ < kLowAtLeast;
            low_for_ = failed ? std::min<Clock::duration>(2 * low_for_, kLowAtMost) : kLowAtLeast;
        }
        trial_from_ = next == Encoding::Main && !driver ? usable_bps : 0;
        current_ = next;
        short_since_ = {};
        since_ = now;
    }
    return current_;
}

}  // namespace kx::media
