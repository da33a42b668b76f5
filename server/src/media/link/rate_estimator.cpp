#include "media/link/rate_estimator.h"

#include <algorithm>
#include <cmath>

#include "media/link/link_limits.h"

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
// ms: a standing queue this deep is one whether it still grows or stands level (the link then
// carries exactly what it is sent, and nothing drains it): far beyond the most a link's own
// jitter is allowed, and late stamps on a busy receiver do not hold through a whole report.
constexpr double kQueueDeep = 30.0;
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
constexpr double kDeepestCut = 0.5;   // of the estimate, unless the link shows it narrowed
constexpr double kFastGrowth = 0.25;  // per second, far below the last congestion
constexpr double kSlowGrowth = 0.03;  // per second, from close below it on
constexpr double kNear = 0.8;         // of what the link passed at the last congestion
constexpr double kCleared = 1.1;      // ... and what it must carry to show it has cleared
// A longer path is told from a queue once its delay has held level for a second; the cuts made
// meanwhile (and the report's lag) are taken back.
constexpr auto kStepUndo = 1500ms;
// A cut on loss or on a standing queue is judged once the reports show the lower rate: after
// the hold, a full span of them. A signal still this strong then was the link's own.
constexpr auto kTrialWait = 1500ms;
constexpr auto kTrialSkip = 300ms;      // the reports before show packets sent before the cut
constexpr double kNarrowingLoss = 0.1;  // more loss than at a cut on trial: the link narrows
constexpr double kPersists = 0.7;
constexpr double kTrialRateDrop = 0.92;  // what was sent must fall below this share of before
// The loss a trial compares with is smoothed over a few seconds: the half second that crossed a
// threshold was picked for its high loss, and random loss scatters.
constexpr auto kLossSmoothing = 3s;
// The link's own levels allowed at most: more loss is never taken as the link's own, and a
// standing delay beyond this is a queue that drains slowly, never jitter.
constexpr double kLossAllowedMost = 0.35;
constexpr double kStandingAllowedMost = 12;  // ms
constexpr double kLossAloneOverOwn = 0.15;   // loss alone beyond the link's own that cuts
// An allowance lapses once the link has not shown its level for this long.
constexpr auto kAllowedFor = 30s;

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

double RateEstimator::standing_excess() const {
    return standing_queue_ms_ < 0 ? -1 : std::max(0.0, standing_queue_ms_ - standing_allowed_);
}

double RateEstimator::queue_now_ms() const {
    // Measured where the packets' times are known; the gradients' sum also swings with jitter.
    return standing_queue_ms_ >= 0 ? standing_excess() : queue_ms_;
}

bool RateEstimator::queueing(Clock::time_point now) const {
    return (decreased_ && now - last_decrease_ < kQueueMemory) || queue_now_ms() > kQueueHigh / 2;
}

bool RateEstimator::calm(Clock::time_point now) const {
    return !(decreased_ && now - last_decrease_ < kPlateau) && queue_now_ms() <= kQueueHigh / 2;
}

bool RateEstimator::congested() const {
    const double gradient = recent_gradient_ms();
    const double loss = recent_loss();
    // A standing queue counts while it still grows: a busy machine on either end delays every
    // packet alike, which stands too, but is no overshoot that a lower rate would drain. Where
    // the packets' times are known, the summed gradients count only with a queue that did not
    // drain: jitter on the way swings their sum by its whole range, and drains by itself.
    // Loss and standing delay count beyond the link's own levels (see Trial). A link with loss
    // of its own scatters around it, the more so the fewer packets a half second holds: twice
    // that scatter is chance.
    double packets = 0;
    for (const Sample& s : recent_) packets += s.w.packets_sent;
    const double own = std::max(loss_allowed_, kLossWithDelay);
    const double chance =
        loss_allowed_ > 0 && packets > 0 ? 2 * std::sqrt(own * (1 - own) / packets) : 0.0;
    const double standing = standing_excess();
    const bool summed =
        queue_ms_ > kQueueHigh && gradient > 0 && (standing < 0 || standing > kQueueHigh / 2);
    return gradient > kGradientHigh || summed || standing > kQueueDeep ||
           (standing > kQueueHigh && gradient > kGradientNoise) ||
           (loss > kLossWithDelay + loss_allowed_ + chance && gradient > kGradientLow) ||
           loss > std::max(kLossAlone, loss_allowed_ + kLossAloneOverOwn + chance);
}

void RateEstimator::judge_trial(Clock::time_point now) {
    const Trial t = *trial_;
    trial_.reset();
    if (recent_.empty() || t.sent == 0) return;
    // A cut that did not lower what was sent (the encoder at its least) tells nothing.
    if (t.sent_bps_sum / t.reports > kTrialRateDrop * t.sent_bps) return;
    const double loss = std::max(0.0, 1.0 - double(t.received) / double(t.sent));
    // Below 0 when the reports carried no packet times.
    const double standing = t.standing_reports > 0 ? t.standing_sum / t.standing_reports : -1;
    bool own = false;
    // Loss that comes with a queue is a full buffer's, however long it takes to drain: only
    // loss on a link whose packets' times show no queue can be its own.
    const bool no_queue = standing >= 0 && standing <= standing_allowed_ + kQueueHigh / 2;
    if (no_queue && t.loss > kLossWithDelay + loss_allowed_ && loss >= kPersists * t.loss) {
        loss_allowed_ = std::min(kLossAllowedMost, std::max(loss_allowed_, loss));
        own = true;
    }
    if (standing >= 0 && t.standing_ms > kQueueHigh / 2 && standing >= kPersists * t.standing_ms &&
        standing <= kStandingAllowedMost) {
        // Up to the most it stood at meanwhile: the link's own delay scatters too.
        standing_allowed_ =
            std::max(standing_allowed_, std::min(kStandingAllowedMost, t.standing_most));
        own = true;
    }
    if (!own) return;
    ++taken_back_;
    allowed_at_ = now;
    // The lower rate changed nothing: the cut is taken back.
    const double grown = estimate_;
    restore(t.before);
    estimate_ = std::max(estimate_, grown);
}

void RateEstimator::restore(const BeforeCut& before) {
    estimate_ = before.estimate;
    decreased_ = before.decreased;
    last_decrease_ = before.last_decrease;
    congestion_arrived_ = before.congestion_arrived;
}

void RateEstimator::drop_old(Clock::time_point now) {
    while (!recent_.empty() && now - recent_.front().at > kRecent) recent_.pop_front();
}

void RateEstimator::on_feedback(const FeedbackWindow& w, Clock::time_point now) {
    if (w.packets_sent == 0) return;
    update(now);
    // Feedback that resumes after an outage reports what was sent meanwhile as lost: a path that
    // was down, not a queue that overflowed. The reports after it tell the rate.
    if (heard_ && now - last_report_ > limits::kFeedbackSilence) {
        last_report_ = now;
        recent_.clear();
        return;
    }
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
    {
        // Smoothed over a few seconds, from the first report on.
        const double a =
            heard_ ? 1 - std::exp(-seconds(now - last_report_) / seconds(kLossSmoothing)) : 1.0;
        loss_avg_ +=
            a * (std::max(0.0, 1.0 - double(w.packets_received) / w.packets_sent) - loss_avg_);
        if (w.standing_queue_ms >= 0)
            standing_avg_ = standing_avg_ < 0
                                ? w.standing_queue_ms
                                : standing_avg_ + a * (w.standing_queue_ms - standing_avg_);
    }
    last_report_ = now;
    recent_.push_back({now, w});
    drop_old(now);
    heard_ = true;
    if (trial_ && now - trial_->at >= kTrialSkip) {
        trial_->sent += w.packets_sent;
        trial_->received += w.packets_received;
        trial_->sent_bps_sum += w.sent_bps;
        ++trial_->reports;
        if (w.standing_queue_ms >= 0) {
            trial_->standing_sum += w.standing_queue_ms;
            trial_->standing_most = std::max(trial_->standing_most, w.standing_queue_ms);
            ++trial_->standing_reports;
        }
    }
    if (trial_ && now - trial_->at >= kTrialWait) judge_trial(now);
    // The link still shows its own levels: their allowance holds.
    if ((loss_allowed_ > 0 && recent_loss() >= kPersists * loss_allowed_) ||
        (standing_allowed_ > 0 && standing_queue_ms_ >= kPersists * standing_allowed_))
        allowed_at_ = now;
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
        // The link's own loss (as the cut on trial saw it, or as allowed) is no narrowing.
        const bool narrowing =
            trial_ ? recent_loss() > std::max(trial_->loss, trial_->loss_at_cut) + kNarrowingLoss
                   : passed_less(w);
        if (arrived > 0 && narrowing && sent_near_estimate(w))
            estimate_ = std::clamp(below(arrived, w), limits_.min_bps, estimate_);
        return;
    }
    // A cut on trial is judged first; only a queue building fast, or one grown deep, cuts again
    // meanwhile.
    if (trial_ && recent_gradient_ms() <= kGradientHigh && standing_excess() <= kQueueDeep) return;
    while (!cuts_.empty() && now - cuts_.front().at > kStepUndo) cuts_.pop_front();
    const BeforeCut before{now, estimate_, decreased_, last_decrease_, congestion_arrived_};
    cuts_.push_back(before);
    if (recent_gradient_ms() <= kGradientHigh)
        trial_ = Trial{now,           before,        std::max(loss_avg_, loss_allowed_),
                       recent_loss(), standing_avg_, w.sent_bps};
    // What arrives tells the bottleneck's rate only where the link passed less than it was sent,
    // with the sender near its estimate. A sender short of frames (an encoder starved of CPU, a
    // still scene) sends far below it, and its few packets arrive as they left: their rate would
    // take the estimate to the floor, and hold it there as the last congestion's. Such a cut
    // takes half at most; a link that narrows shows it in the reports that follow, which take
    // the estimate on down (the hold above).
    double passed = arrived;
    double cut = arrived > 0 ? below(arrived, w) : kCut * estimate_;
    if (!(passed_less(w) && sent_near_estimate(w)) && cut < kDeepestCut * estimate_) {
        cut = kDeepestCut * estimate_;
        passed = std::max(passed, cut);
    }
    // What passes the bottleneck now: while a narrowing link cuts again and again, the first
    // cut's rate still came from before it narrowed.
    congestion_arrived_ = passed;
    if (recent_loss() > kOverflowLoss + loss_allowed_) ++overflows_;
    estimate_ = std::clamp(std::min(estimate_ * kCut, cut), limits_.min_bps, limits_.max_bps);
    // Reports from before the cut describe the old queue.
    recent_.clear();
    decreased_ = true;
    last_decrease_ = now;
}

bool RateEstimator::passed_less(const FeedbackWindow& w) const {
    return w.received_bps < kNarrowing * (1 - loss_allowed_) * w.sent_bps;
}

bool RateEstimator::sent_near_estimate(const FeedbackWindow& w) const {
    return w.sent_bps >= kDeepestCut * estimate_;
}

double RateEstimator::below(double arrived, const FeedbackWindow& w) const {
    // On a slow link the data channels carry a good part of the traffic: a cut of the video
    // alone by the margin would leave the queue draining slowly, or not at all.
    const double side = std::max(0.0, w.side_bps);
    return kCut * (arrived + side) - side;
}

void RateEstimator::undo_cuts_since(Clock::time_point since) {
    trial_.reset();
    while (!cuts_.empty() && cuts_.front().at < since) cuts_.pop_front();
    if (!cuts_.empty()) restore(cuts_.front());
    cuts_.clear();
}

void RateEstimator::update(Clock::time_point now) {
    if (last_update_ == Clock::time_point{}) last_update_ = now;
    const double dt = std::min(seconds(now - last_update_), 1.0);
    last_update_ = now;
    if (dt <= 0 || !heard_) return;
    if (now - allowed_at_ > kAllowedFor) loss_allowed_ = standing_allowed_ = 0;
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
