// What one connection's link can carry, from the browser's transport-wide feedback. Plain C++:
// the caller feeds feedback windows and the time, and reads the estimate.
//
// Congestion shows as delay first (a queue fills at the bottleneck, so packets sent together
// arrive spread out and later and later), then as loss once the queue overflows. Random loss,
// as on Wi-Fi, comes without that delay: it is repaired by retransmission and never lowers the
// estimate. Where a link's own loss or jitter is heavy enough to pass for congestion, the cut it
// causes is put on trial, and taken back when the lower rate changed nothing (see Trial). The
// gradients, summed, also tell how much queue has built up: a cut comes once it holds about 5 ms
// and still grows, or once the packets' own times show 5 ms of queue standing through a whole
// report: long before a queue overflows and far below the delay a driver would feel in the input
// echoes. A deep standing queue cuts even while it stands level: the link then carries exactly
// what it is sent, so nothing else would drain it. On congestion the estimate drops below what
// actually arrived (the data channels' traffic counted in), so the queue drains at once. It then
// settles a little below what the link passed at that cut for 20 s, and afterwards probes further
// gently (each probe costs a short queue); only once the link carries clearly more than then does
// it climb quickly again.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <optional>

namespace kx::media {

// One feedback report: the packets it covers, as the sender saw them and as they arrived.
struct FeedbackWindow {
    std::uint32_t packets_sent = 0;
    std::uint32_t packets_received = 0;
    double sent_bps = 0;      // over the span the packets were sent in
    double received_bps = 0;  // over the span they arrived in
    // Mean growth of the gap between consecutive packets on the way (arrival gap minus send
    // gap), in milliseconds: positive while a queue builds or a bottleneck spreads bursts out.
    double delay_gradient_ms = 0;
    // The queue that stood on the way throughout the report (see queue_delay.h), when the
    // report's packet times were known; below 0 when not.
    double standing_queue_ms = -1;
    // Above 0 when the packets' times showed the path itself grew by this much (a route change;
    // see queue_delay.h): the cuts its first second caused are undone.
    double path_grew_ms = 0;
    // What else the connection sends the same way lately (see side_traffic.h): it passes the
    // same bottleneck, outside this estimate.
    double side_bps = 0;
};

// The range the estimate stays in, and where it starts (see link/link_limits.h).
struct RateLimits {
    double min_bps;
    double max_bps;
    double start_bps;
};

class RateEstimator {
public:
    using Clock = std::chrono::steady_clock;

    explicit RateEstimator(RateLimits limits);

    void on_feedback(const FeedbackWindow& w, Clock::time_point now);
    // Moves the estimate on with time (growth between reports); call now and then.
    void update(Clock::time_point now);

    double estimate_bps() const { return estimate_; }
    // Over the last half second: the loss fraction and the mean delay gradient.
    double recent_loss() const;
    double recent_gradient_ms() const;
    double recent_received_bps() const;
    bool heard() const { return heard_; }
    // The queue the last report's packet times showed standing (ms), below 0 when not measured.
    double standing_queue_ms() const { return standing_queue_ms_; }
    // Whether congestion has ever cut the estimate: until then it only says "at least this".
    bool ever_cut() const { return decreased_; }
    // Whether the link has lately shown a queue on the way (a cut in the last 10 s, or a queue
    // building now): its round trip is then long enough for lost data to cost more than time.
    bool queueing(Clock::time_point now) const;
    // Whether the link has carried all it was sent for a while: no cut for the span in which
    // the estimate settles after one, and no queue building now. Its limit then lies above what
    // it was sent, however little that was.
    bool calm(Clock::time_point now) const;
    // How many cuts came with heavy loss (a queue overflowed): what the browser had in flight
    // then is beyond repair, and it needs a key frame once the queue has drained.
    unsigned overflows() const { return overflows_; }
    // How many cuts were taken back as the link's own loss or jitter (see Trial), and the
    // levels allowed as the link's own now: loss (a share) and standing delay (ms).
    unsigned taken_back() const { return taken_back_; }
    double own_loss() const { return loss_allowed_; }
    double own_standing_ms() const { return standing_allowed_; }

private:
    struct Sample {
        Clock::time_point at;
        FeedbackWindow w;
    };
    bool congested() const;
    // The report's link passed less than it was sent (beyond its own loss).
    bool passed_less(const FeedbackWindow& w) const;
    // The report's sender sent near its estimate: its arrivals can show the link's rate.
    bool sent_near_estimate(const FeedbackWindow& w) const;
    // What the video may send once congested, from what of it arrived: a margin below all that
    // passed the bottleneck, the side traffic included, which goes on as before.
    double below(double arrived, const FeedbackWindow& w) const;
    void drop_old(Clock::time_point now);
    void undo_cuts_since(Clock::time_point since);

    // What the estimate was before each cut of the last few seconds, so that the cuts a longer
    // path caused before it could be told from a queue can be taken back.
    struct BeforeCut {
        Clock::time_point at;
        double estimate;
        bool decreased;
        Clock::time_point last_decrease;
        double congestion_arrived;
    };
    void restore(const BeforeCut& before);  // the estimate as it was before a cut
    std::deque<BeforeCut> cuts_;

    // A cut made on loss or on a standing queue is put on trial: once reports from the lower
    // rate are in, a signal that held as strong was not the rate's doing. Loss that persists is
    // the link's own (as on radio links); so is a standing delay that persists (jitter on the
    // way, which a link that never reorders piles up). Such a level is allowed from then on, and
    // the cut is taken back. A policer's loss, or a queue's delay, goes with the rate.
    struct Trial {
        Clock::time_point at;
        BeforeCut before;
        double loss;         // over the last few seconds
        double loss_at_cut;  // over the half second that cut
        double standing_ms;  // over the last few seconds
        double sent_bps;     // what was sent as it cut
        // Reported since the lower rate took effect: packets, the rate sent, and the standing
        // queue.
        std::uint64_t sent = 0, received = 0;
        double sent_bps_sum = 0;
        int reports = 0;
        double standing_sum = 0, standing_most = 0;
        int standing_reports = 0;
    };
    std::optional<Trial> trial_;
    void judge_trial(Clock::time_point now);
    double loss_allowed_ = 0;   // the link's own loss, as the last trials showed it
    double loss_avg_ = 0;       // over the last few seconds
    double standing_avg_ = -1;  // ms, likewise; below 0 until measured
    Clock::time_point last_report_{};
    double standing_allowed_ = 0;  // ms: the link's own standing delay, likewise
    Clock::time_point allowed_at_{};
    // The standing queue beyond what the link's own delay explains; below 0 when not measured.
    double standing_excess() const;
    double queue_now_ms() const;  // the queue on the way now, as best known

    RateLimits limits_;
    double estimate_;
    std::deque<Sample> recent_;
    bool heard_ = false;
    Clock::time_point last_update_{};
    Clock::time_point last_decrease_{};
    bool decreased_ = false;
    double congestion_arrived_ = 0;  // what the link passed at the last cut
    unsigned overflows_ = 0;
    unsigned taken_back_ = 0;
    double queue_ms_ = 0;            // queueing delay built up at the bottleneck, by the gradients
    double standing_queue_ms_ = -1;  // as the last report measured it (below 0: not measured)
};

}  // namespace kx::media
