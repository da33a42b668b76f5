#include "media/link/link.h"

#include <algorithm>
#include <cstdio>

#include "media/link/echo_delivery.h"
#include "media/link/fec.h"
#include "media/link/fec_policy.h"
#include "media/link/feedback.h"
#include "media/link/pacing.h"
#include "media/link/selected_path.h"

namespace kx::media {

void Link::offer_repair(GstElement* webrtc, const OfferedVideo& offered) {
    offer_retransmission(webrtc);
    if (!offered.fec) return;
    offer_fec(webrtc);
    // webrtcbin makes the FEC encoders once the answer is set, some time before or after the
    // connection is up: they are taken as they come.
    watch_fec(webrtc, shared_from_this(), offered.twcc_id, offered.delay_id);
}

void Link::attach(GstElement* bin, GstElement* webrtc, const OfferedVideo& offered,
                  KeyFrameRequest request) {
    key_frame_ = std::move(request);
    const std::shared_ptr<Link> self = shared_from_this();
    watch_feedback(webrtc, self, prepare_feedback(webrtc, self, offered));
    guard_echoes(webrtc, self);
    pace_video(bin, self);
}

void Link::check_path(GstElement* webrtc, std::function<void(bool over_tcp)> changed,
                      std::function<void(Repair)> held) {
    check_selected_path(webrtc, shared_from_this(), std::move(changed), std::move(held));
}

std::optional<Link::Repair> Link::on_round_trip(double rtt_ms) {
    std::lock_guard lock(mutex_);
    const auto fed_back = feedback_round_trip_.ms(g_get_monotonic_time() * 1000);
    return size_repair(std::max(rtt_ms, fed_back.value_or(-1)));
}

std::optional<Link::Repair> Link::size_repair(double measured_rtt_ms) {
    const auto now = Clock::now();
    // Frames are held for the path's round trip: a queue standing on the way is no reason to
    // hold them longer, only to send less.
    const double rtt_ms =
        std::max(0.0, measured_rtt_ms - std::max(0.0, estimator_.standing_queue_ms()));
    repair_rtt_ms_ = rtt_ms;
    const int delay =
        playout_.update(rtt_ms, estimator_.recent_loss(), now, estimator_.queueing(now));
    // Loss behind a queue is the rate control's business: parity would only deepen the queue.
    const int fec =
        fec_encoder_ && !estimator_.queueing(now) ? fec_percent(rtt_ms, playout_.loss()) : 0;
    // Parity follows the loss from second to second; only its start and end are news.
    const bool changed =
        (fec == 0) != (parity_percent_ == 0) || playout_delay_->exchange(delay) != delay;
    if (fec != parity_percent_) {
        parity_percent_ = fec;
        g_object_set(fec_encoder_, "percentage", guint(fec), "percentage-important", guint(fec),
                     nullptr);
    }
    if (!changed) return std::nullopt;
    return Repair{delay, fec, rtt_ms};
}

bool Link::may_echo() {
    std::lock_guard lock(mutex_);
    // Only a link that has shown itself slow thins them out.
    const double bps = estimator_.estimate_bps();
    if (!estimator_.ever_cut() || bps >= limits::kSlowLinkBps) return true;
    return echo_budget_.take(bps, Clock::now());
}

void Link::set_fec_encoder(GstElement* encoder) {
    std::lock_guard lock(mutex_);
    if (fec_encoder_) gst_object_unref(fec_encoder_);
    fec_encoder_ = GST_ELEMENT(gst_object_ref(encoder));
}

Link::~Link() {
    if (fec_encoder_) gst_object_unref(fec_encoder_);
}

void Link::on_feedback(FeedbackWindow w) {
    const auto now = Clock::now();
    bool resumed, overflowed;
    std::optional<std::pair<double, double>> own;  // loss and standing delay, when taken back
    {
        std::lock_guard lock(mutex_);
        if (queue_reading_) {
            w.standing_queue_ms = queue_reading_->standing_ms;
            w.path_grew_ms = queue_reading_->path_grew_ms;
            // Read from the times the packets left, not from the session's stamps.
            if (departures_stamped_) w.delay_gradient_ms = queue_reading_->gradient_ms;
        }
        queue_reading_.reset();
        w.side_bps = side_.bps(now);
        const unsigned overflows = estimator_.overflows();
        const unsigned taken_back = estimator_.taken_back();
        estimator_.on_feedback(w, now);
        overflowed = estimator_.overflows() != overflows;
        if (estimator_.taken_back() != taken_back)
            own.emplace(estimator_.own_loss(), estimator_.own_standing_ms());
        resumed = reports_ > 0 && now - last_report_ > limits::kFeedbackSilence;
        ++reports_;
        last_report_ = now;
    }
    if (own)
        std::fprintf(stderr,
                     "media: a cut taken back: a lower rate changed nothing, so %.0f %% loss and "
                     "%.0f ms of standing delay are the link's own\n",
                     100 * own->first, own->second);
    // What the browser had in flight is lost: after a silence the link was down and the picture
    // needs a key frame now; after an overflow, once the cut has emptied the queue.
    if ((resumed || overflowed) && key_frame_)
        key_frame_(overflowed ? limits::kDrain : std::chrono::milliseconds(0));
}

void Link::on_report(const std::vector<ReportedPacket>& packets) {
    std::vector<QueueDelay::Packet> arrived;
    arrived.reserve(packets.size());
    // Once the packets are stamped as they leave, only those times count: the two clocks differ.
    const bool stamped = departures_stamped_;
    std::int64_t newest_left = -1;
    for (const ReportedPacket& p : packets) {
        if (p.lost) continue;
        if (!stamped) {
            arrived.push_back({p.sent_ns, p.arrived_ns});
        } else if (const auto left = departures_.left_at(p.seq)) {
            arrived.push_back({*left, p.arrived_ns});
            newest_left = std::max(newest_left, *left);
        }
    }
    std::optional<Repair> repair;
    {
        std::lock_guard lock(mutex_);
        auto reading = queue_delay_.on_report(arrived);
        if (!reading) return;
        // A path that grew must reach the estimate even if two reports come before its
        // statistics.
        if (queue_reading_) reading->path_grew_ms += queue_reading_->path_grew_ms;
        queue_reading_ = reading;
        // The departures are stamped by the monotonic clock.
        if (newest_left >= 0) {
            const std::int64_t now_ns = g_get_monotonic_time() * 1000;
            feedback_round_trip_.on_report(newest_left, now_ns);
            const auto rtt = feedback_round_trip_.ms(now_ns);
            // A round trip that grew behind a queue is the rate control's business.
            if (rtt && *rtt >= repair_rtt_ms_ + limits::kRepairRttStepMs &&
                !estimator_.queueing(Clock::now()))
                repair = size_repair(*rtt);
        }
    }
    if (repair)
        std::fprintf(stderr,
                     "media: the round trip grew to %.0f ms: frames held %d ms, parity %d %%\n",
                     repair->rtt_ms, repair->delay_ms, repair->parity_percent);
}

void Link::on_packet_left(std::uint16_t seq, std::int64_t now_ns) {
    departures_.stamp(seq, now_ns);
}

bool Link::queueing() {
    std::lock_guard lock(mutex_);
    return estimator_.queueing(Clock::now());
}

Link::Resend Link::on_retransmission_request() {
    std::lock_guard lock(mutex_);
    const auto now = Clock::now();
    // Where no queue builds, the losses are the link's own and their repair fits beside the
    // picture: the budget grows with them (each lost packet goes again, twice).
    const bool queueing = estimator_.queueing(now);
    const double boost =
        queueing ? 1.0
                 : std::clamp(2.5 * estimator_.recent_loss() / limits::kRetransmitShare, 1.0, 2.5);
    const double bps = boost * estimator_.estimate_bps();
    Resend r;
    r.go = budget_.take(bps, now);
    r.twice = r.go && !queueing && budget_.take(bps, now);
    return r;
}

double Link::pace_bps() {
    std::lock_guard lock(mutex_);
    // A link that never showed a limit gets its frames at once: its estimate is only a floor.
    if (!estimator_.ever_cut()) return 0.0;
    return limits::kPaceFactor * std::max<double>(estimator_.estimate_bps(), pace_floor_bps_);
}

Link::Reading Link::read(Clock::time_point now) {
    std::lock_guard lock(mutex_);
    estimator_.update(now);
    // Parity rides inside the estimate: the picture gets the rest.
    const double media_bps = estimator_.estimate_bps() / (1.0 + parity_percent_ / 100.0);
    return {estimator_.heard(), media_bps, estimator_.ever_cut(), estimator_.calm(now)};
}

}  // namespace kx::media
