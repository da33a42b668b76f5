#include "rate_estimator.h"

#include <algorithm>

namespace kx::media {
namespace {

using namespace std::chrono_literals;
constexpr auto kRecent = 500ms;  // the span congestion is judged over
constexpr auto kHold = 700ms;    // after a cut: the encoder follows and the queue drains meanwhile
constexpr auto kForgetCongestion = 10s;  // the link may have changed since
constexpr double kGradientHigh =
    5.0;  // ms: a queue is building fast (a busy receiver alone shows less)
constexpr double kGradientLow = 0.5;  // ms: ... enough when loss comes with it
constexpr double kLossWithDelay = 0.04;
constexpr double kLossAlone = 0.3;    // more than random loss on a bad link ever shows
constexpr double kCut = 0.85;         // of what arrived
constexpr double kFastGrowth = 0.25;  // per second, far below the last congestion
constexpr double kSlowGrowth = 0.05;  // per second, near it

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

bool RateEstimator::congested() const {
    const double gradient = recent_gradient_ms();
    const double loss = recent_loss();
    return gradient > kGradientHigh || (loss > kLossWithDelay && gradient > kGradientLow) ||
           loss > kLossAlone;
}

void RateEstimator::drop_old(Clock::time_point now) {
    while (!recent_.empty() && now - recent_.front().at > kRecent) recent_.pop_front();
}

void RateEstimator::on_feedback(const FeedbackWindow& w, Clock::time_point now) {
    if (w.packets_sent == 0) return;
    update(now);
    recent_.push_back({now, w});
    drop_old(now);
    heard_ = true;
    if (decreased_ && now - last_decrease_ < kHold) return;
    if (!congested()) return;
    const double arrived = recent_received_bps();
    const double cut = arrived > 0 ? kCut * arrived : kCut * estimate_;
    congestion_bps_ = arrived > 0 ? arrived : estimate_;
    estimate_ = std::clamp(std::min(estimate_ * kCut, cut), limits_.min_bps, limits_.max_bps);
    // Reports from before the cut describe the old queue.
    recent_.clear();
    decreased_ = true;
    last_decrease_ = now;
}

void RateEstimator::update(Clock::time_point now) {
    if (last_update_ == Clock::time_point{}) last_update_ = now;
    const double dt = std::min(seconds(now - last_update_), 1.0);
    last_update_ = now;
    if (dt <= 0 || !heard_) return;
    if (decreased_ && now - last_decrease_ < kHold) return;
    if (decreased_ && now - last_decrease_ > kForgetCongestion) congestion_bps_ = 0;
    // Growth needs evidence that the link is fine: recent reports, none of them congested.
    drop_old(now);
    if (recent_.empty() || congested()) return;
    const bool near = congestion_bps_ > 0 && estimate_ > 0.8 * congestion_bps_;
    const double growth = near ? kSlowGrowth : kFastGrowth;
    estimate_ = std::min(limits_.max_bps, estimate_ * (1.0 + growth * dt));
}

}  // namespace kx::media
