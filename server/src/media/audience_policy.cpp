#include "media/audience_policy.h"

#include <algorithm>

namespace kx::media {
namespace {

using namespace std::chrono_literals;
// Less than this left of the server's cores counts as short: the next frame or packet waits.
constexpr double kShortBelow = 0.05;
// Of the cores it may use: a server that fills this much of them is what keeps them busy.
constexpr double kMostlyOwn = 0.8;
// Readings in a row before the watchers give way: a busy second or two (key frames, a view that
// starts) is not a shortage.
constexpr int kShortReadings = 3;
// Between two steps of giving way: the meter needs a second or two to show the last one's
// effect.
constexpr auto kSettle = 3s;
// Until the meter has seen a new watcher's cost: its connection forms, then streams.
constexpr auto kSeen = 4s;
// The room is what the busiest second of this span left: a view's encoding costs more while much
// moves on the field than while little does, and a watcher admitted in a quiet second would
// take the drivers' CPU in the next busy one.
constexpr auto kPeakOver = 10s;
// Room for every watcher on the main encoding for this long before they move back up; a move
// that runs short again within kTrial doubles the next wait, up to kUpAtMost.
constexpr auto kUpAfter = 20s;
constexpr auto kUpAtMost = 160s;
constexpr auto kTrial = 10s;

}  // namespace

double AudiencePolicy::recent_admissions(Clock::time_point now) const {
    double sum = 0;
    for (const Admitted& a : admitted_)
        if (now - a.at < kSeen) sum += a.cores;
    return sum;
}

double AudiencePolicy::headroom(Clock::time_point now) const {
    // The server's own CPU: what other programs use is theirs to share with it, and the
    // scheduler's business until the encoders fall behind, which is a shortage.
    double used = last_.used;
    for (const auto& [at, u] : used_)
        if (now - at < kPeakOver) used = std::max(used, u);
    return last_.available - used - recent_admissions(now);
}

GiveWay AudiencePolicy::update(const CpuReading& reading, int watchers, Clock::time_point now) {
    last_ = reading;
    read_ = true;
    used_.emplace_back(now, reading.used);
    while (now - used_.front().first >= kPeakOver) used_.pop_front();
    while (!admitted_.empty() && now - admitted_.front().at >= kSeen) admitted_.pop_front();
    // Short of its own CPU: little left of the cores it may use, or none of them idle while the
    // server itself fills most of them (what else runs there takes only a little).
    const bool own_short = reading.available - reading.used < kShortBelow ||
                           (reading.idle && *reading.idle < kShortBelow &&
                            reading.used >= kMostlyOwn * reading.available);
    const bool short_now = reading.encoders_behind || own_short;
    short_for_ = short_now ? short_for_ + 1 : 0;
    own_short_for_ = own_short ? own_short_for_ + 1 : 0;
    if (short_for_ >= kShortReadings) {
        roomy_since_ = {};
        if (watchers == 0) return GiveWay::None;
        if (!down_) {
            // Straight back down after a move up: that move was what the machine could not take.
            const bool failed_trial = up_at_ != Clock::time_point{} && now - up_at_ < kTrial;
            up_wait_ = failed_trial ? std::min<Clock::duration>(2 * up_wait_, kUpAtMost) : kUpAfter;
            down_ = true;
            down_own_ = own_short_for_ >= kShortReadings;
            acted_ = now;
            return GiveWay::WatchersDown;
        }
        down_own_ = down_own_ || own_short_for_ >= kShortReadings;
        if (now - acted_ < kSettle || own_short_for_ < kShortReadings) return GiveWay::None;
        acted_ = now;
        return GiveWay::EndNewestWatcher;
    }
    if (!down_ || short_now) {
        roomy_since_ = {};
        return GiveWay::None;
    }
    // Back up only when every watcher fits on the main encoding with the margin to spare.
    const double needed = kMarginCores + watchers * (kWatcherCores - kLowWatcherCores);
    // (The room the last reading shows: the wait below asks for it to hold.)
    if (last_.available - last_.used - recent_admissions(now) < needed) {
        roomy_since_ = {};
        return GiveWay::None;
    }
    if (roomy_since_ == Clock::time_point{}) roomy_since_ = now;
    if (now - roomy_since_ < up_wait_) return GiveWay::None;
    down_ = false;
    down_own_ = false;
    roomy_since_ = {};
    up_at_ = now;
    acted_ = now;
    return GiveWay::WatchersUp;
}

double AudiencePolicy::cost(int view, bool view_running) const {
    const bool view_counted =
        std::any_of(admitted_.begin(), admitted_.end(),
                    [&](const Admitted& a) { return a.view == view && a.cores > kWatcherCores; });
    return kWatcherCores + (view_running || view_counted ? 0.0 : kViewCores);
}

bool AudiencePolicy::admit(int ticket, int view, bool view_running, double reserved,
                           Clock::time_point now) {
    if (down_own_ || own_short_for_ > 0) return false;
    const double cores = cost(view, view_running);
    if (read_ && headroom(now) - reserved - kMarginCores < cores) return false;
    admitted_.push_back({now, ticket, view, cores});
    return true;
}

void AudiencePolicy::forget(int ticket) {
    const auto gone = std::find_if(admitted_.begin(), admitted_.end(),
                                   [&](const Admitted& a) { return a.ticket == ticket; });
    if (gone == admitted_.end()) return;
    const Admitted left = *gone;
    admitted_.erase(gone);
    if (left.cores <= kWatcherCores) return;
    // It started its view: a watcher still waiting for that view carries the view's cost now.
    const auto heir = std::find_if(admitted_.begin(), admitted_.end(),
                                   [&](const Admitted& a) { return a.view == left.view; });
    if (heir != admitted_.end()) heir->cores += kViewCores;
}

bool AudiencePolicy::worth_moving_down(int watchers) {
    return watchers * (kWatcherCores - kLowWatcherCores) > kLowEncoderCores;
}

bool AudiencePolicy::low_encoder_fits(Clock::time_point now) const {
    return !read_ || headroom(now) - kMarginCores >= kLowEncoderCores;
}

std::optional<int> first_to_give_way(const std::vector<Audience>& connections) {
    const Audience* newest = nullptr;
    for (const Audience& c : connections)
        if (!c.driver && (!newest || c.admitted > newest->admitted)) newest = &c;
    if (!newest) return std::nullopt;
    return newest->id;
}

}  // namespace kx::media
