#include "media/link/rate_estimator.h"

#include <algorithm>

namespace kx::media {
namespace {

using namespace std::chrono_literals;
constexpr auto kRecent = 500ms;  // the span congestion is judged over
constexpr auto kHold = 700ms;    // after a cut: the encoder follows and the queue drains meanwhile
constexpr auto kQueueMemory = 10s;  // a link that queued lately may queue again
// After a congestion the rate settles a little below what the link passed then: each probe
// above it costs a short queue, so probing waits this long.
constexpr auto kPlateau = 20s;
constexpr double kPlateauShare = 0.9;
constexpr double kOverflowLoss = 0.1;  // lost to a full queue, not to random loss
constexpr double kQueueHigh = 5.0;     // ms: cut before the queue shows in the input echoes
// ms per packet: a receiver's own small bias (a busy machine stamps late) is not a queue; an
// overshoot of a few percent already grows one faster than this.
constexpr double kGradientNoise = 0.1;
constexpr double kProbe = 1.5;  // the estimate runs at most this far ahead of what arrives
constexpr double kGradientHigh =
    5.0;  // ms: a queue is building fast (a busy receiver alone shows less)
constexpr double kGradientLow = 0.5;  // ms: ... enough when loss comes with it
constexpr double kLossWithDelay = 0.04;
constexpr double kLossAlone = 0.3;    // more than random loss on a bad link ever shows
constexpr double kCut = 0.85;         // of what arrived
constexpr double kNarrowing = 0.95;   // of what was sent: the link passes less
constexpr double kFastGrowth = 0.25;  // per second, far below the last congestion
constexpr double kSlowGrowth = 0.03;  // per second, from close below it on
constexpr double kNear = 0.8;         // of what the link passed at the last congestion
constexpr double kCleared = 1.1;      // ... and what it must carry to show it has cleared
// A longer path is told from a queue once its delay has held level for a second; the cuts made
// meanwhile (and the report's lag) are taken back.
constexpr auto kStepUndo = 1500ms;

double seconds(RateEstimator::Clock::duration d) {
    return std::chrono::duration<double>(d).count();
}

}  // namespace

RateEstimator::RateEstimator(RateLimits limits)
    : limits_(limits), estimate_(std::clamp(limits.start_bps, limits.min_bps, limits.max_bps)) {}

double RateEstimator::recent_loss() const {
    double sent = 0, received = 0;
    for (const Sample& s : recent_) {
        sent += s.w.packets_sent;
        received += s.w.packets_received;
    }
    return sent > 0 ? std::max(0.0, 1.0 - received / sent) : 0.0;
}

double RateEstimator::recent_gradient_ms() const {
    double sum = 0, weight = 0;
    for (const Sample& s : recent_) {
        if (s.w.packets_received < 2) continue;
        sum += s.w.delay_gradient_ms * (s.w.packets_received - 1);
        weight += s.w.packets_received - 1;
    }
    return weight > 0 ? sum / weight : 0.0;
}

double RateEstimator::recent_received_bps() const {
    double sum = 0, weight = 0;
    for (const Sample& s : recent_) {
        if (s.w.packets_received == 0 || s.w.received_bps <= 0) continue;
        sum += s.w.received_bps * s.w.packets_received;
        weight += s.w.packets_received;
    }
    return weight > 0 ? sum / weight : 0.0;
}

bool RateEstimator::queueing(Clock::time_point now) const {
    return (decreased_ && now - last_decrease_ < kQueueMemory) ||
           std::max(queue_ms_, standing_queue_ms_) > kQueueHigh / 2;
}

bool RateEstimator::calm(Clock::time_point now) const {
    return !(decreased_ && now - last_decrease_ < kPlateau) &&
           std::max(queue_ms_, standing_queue_ms_) <= kQueueHigh / 2;
}

bool RateEstimator::congested() const {
    const double gradient = recent_gradient_ms();
    const double loss = recent_loss();
    // A standing queue counts while it still grows: a busy machine on either end delays every
    // packet alike, which stands too, but is no overshoot that a lower rate would drain. Where
    // the packets' times are known, the summed gradients count only with a queue that did not
    // drain: jitter on the way swings their sum by its whole range, and drains by itself.
    const bool summed = queue_ms_ > kQueueHigh && gradient > 0 &&
                        (standing_queue_ms_ < 0 || standing_queue_ms_ > kQueueHigh / 2);
    return gradient > kGradientHigh || summed ||
           (standing_queue_ms_ > kQueueHigh && gradient > kGradientNoise) ||
           (loss > kLossWithDelay && gradient > kGradientLow) || loss > kLossAlone;
}

void RateEstimator::drop_old(Clock::time_point now) {
    while (!recent_.empty() && now - recent_.front().at > kRecent) recent_.pop_front();
}

void RateEstimator::on_feedback(const FeedbackWindow& w, Clock::time_point now) {
    if (w.packets_sent == 0) return;
    update(now);
    // The gradient is the mean growth per packet: summed over the packets, what the queue grew.
    // Within the noise allowance a slow overshoot goes unseen; the standing queue, where the
    // report measured it, shows that.
    queue_ms_ =
        std::max(0.0, queue_ms_ + (w.delay_gradient_ms - kGradientNoise) * w.packets_received);
    standing_queue_ms_ = w.standing_queue_ms;
    if (w.path_grew_ms > 0) {
        // The delay the path added was read as a queue meanwhile; the path carries as before.
        queue_ms_ = 0;
        recent_.clear();
        undo_cuts_since(now - kStepUndo);
    }
    recent_.push_back({now, w});
    drop_old(now);
    heard_ = true;
    if (!congested()) return;
    // The queue shrinks: the last cut is taking effect.
    if (w.delay_gradient_ms < 0 && recent_loss() <= kLossAlone) return;
    // The newest report's rate is the one that tells what the bottleneck passes now.
    const double arrived = w.received_bps > 0 ? w.received_bps : recent_received_bps();
    if (decreased_ && now - last_decrease_ < kHold) {
        // Still congested while the last cut takes effect (it was judged on a rate from before
        // the link narrowed): follow what arrives down, without cutting again. Only while
        // the link passes less than it is sent: what arrives also falls with what was sent
        // after the cut, and would pull the estimate down with it.
        if (arrived > 0 && w.received_bps < kNarrowing * w.sent_bps)
            estimate_ = std::clamp(kCut * arrived, limits_.min_bps, estimate_);
        return;
    }
    while (!cuts_.empty() && now - cuts_.front().at > kStepUndo) cuts_.pop_front();
    cuts_.push_back({now, estimate_, decreased_, last_decrease_, congestion_arrived_});
    // What passes the bottleneck now: while a narrowing link cuts again and again, the first
    // cut's rate still came from before it narrowed.
    congestion_arrived_ = arrived;
    if (recent_loss() > kOverflowLoss) ++overflows_;
    const double cut = arrived > 0 ? kCut * arrived : kCut * estimate_;
    estimate_ = std::clamp(std::min(estimate_ * kCut, cut), limits_.min_bps, limits_.max_bps);
    // Reports from before the cut describe the old queue.
    recent_.clear();
    decreased_ = true;
    last_decrease_ = now;
}

void RateEstimator::undo_cuts_since(Clock::time_point since) {
    while (!cuts_.empty() && cuts_.front().at < since) cuts_.pop_front();
    if (!cuts_.empty()) {
        const BeforeCut& first = cuts_.front();
        estimate_ = first.estimate;
        decreased_ = first.decreased;
        last_decrease_ = first.last_decrease;
        congestion_arrived_ = first.congestion_arrived;
    }
    cuts_.clear();
}

void RateEstimator::update(Clock::time_point now) {
    if (last_update_ == Clock::time_point{}) last_update_ = now;
    const double dt = std::min(seconds(now - last_update_), 1.0);
    last_update_ = now;
    if (dt <= 0 || !heard_) return;
    if (decreased_ && now - last_decrease_ < kHold) return;
    // Growth needs evidence that the link is fine: recent reports, none of them congested.
    drop_old(now);
    if (recent_.empty() || congested()) return;
    // The encoder's frames scatter around its target, so the target itself stays below what the
    // link passed: judged by what arrives, it would creep up to where the bigger frames queue.
    double ceiling = limits_.max_bps;
    if (decreased_ && now - last_decrease_ < kPlateau && congestion_arrived_ > 0)
        ceiling = std::max(limits_.min_bps, kPlateauShare * congestion_arrived_);
    // Quickly while far below what the link passed at the last congestion, gently from there
    // on (the link's limit lies close above it), and quickly again once the link has carried
    // clearly more than then: it has changed. Time alone proves nothing: an encoder that
    // delivers less than its target can sit below the limit for long.
    const bool cleared = recent_received_bps() >= kCleared * congestion_arrived_;
    const bool near = decreased_ && !cleared && estimate_ > kNear * congestion_arrived_;
    const double growth = near ? kSlowGrowth : kFastGrowth;
    // Only as far as what arrives backs it: an encoder idling on a still scene proves nothing.
    const double backed = std::max(limits_.min_bps, kProbe * recent_received_bps());
    if (estimate_ >= std::min(backed, ceiling)) return;
    estimate_ = std::min({ceiling, backed, estimate_ * (1.0 + growth * dt)});
}

}  // namespace kx::media
