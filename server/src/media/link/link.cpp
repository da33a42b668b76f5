#include "media/link/link.h"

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
    key_frame = std::move(request);
    const std::shared_ptr<Link> self = shared_from_this();
    // Before the feedback is watched, which hands the repair its reports.
    record_sent_packets(webrtc, self, offered);
    if (!stamp_departures(webrtc, self, offered.twcc_id) && offered.twcc_id)
        std::fprintf(stderr, "media: no socket element in webrtcbin; its own send times count\n");
    watch_feedback(webrtc, self);
    guard_echoes(webrtc, self);
    pace_video(bin, self);
}

void Link::check_path(GstElement* webrtc, std::function<void(bool over_tcp)> changed,
                      std::function<void(Repair, double rtt_ms)> held) {
    check_selected_path(webrtc, shared_from_this(), std::move(changed), std::move(held));
}

std::optional<Link::Repair> Link::on_round_trip(double rtt_ms) {
    std::lock_guard lock(mutex);
    const auto now = Clock::now();
    const int delay = playout.update(rtt_ms, estimator.recent_loss(), now);
    // Loss behind a queue is the rate control's business: parity would only deepen the queue.
    const int fec =
        fec_encoder && !estimator.queueing(now) ? fec_percent(rtt_ms, playout.loss()) : 0;
    // Parity follows the loss from second to second; only its start and end are news.
    const bool changed =
        (fec == 0) != (parity_percent == 0) || playout_delay->exchange(delay) != delay;
    if (fec != parity_percent) {
        parity_percent = fec;
        g_object_set(fec_encoder, "percentage", guint(fec), "percentage-important", guint(fec),
                     nullptr);
    }
    if (!changed) return std::nullopt;
    return Repair{delay, fec};
}

bool Link::may_echo() {
    std::lock_guard lock(mutex);
    // Only a link that has shown itself slow thins them out.
    const double bps = estimator.estimate_bps();
    if (!estimator.ever_cut() || bps >= limits::kSlowLinkBps) return true;
    return echo_budget.take(bps, Clock::now());
}

void Link::set_fec_encoder(GstElement* encoder) {
    std::lock_guard lock(mutex);
    if (fec_encoder) gst_object_unref(fec_encoder);
    fec_encoder = GST_ELEMENT(gst_object_ref(encoder));
}

Link::~Link() {
    if (fec_encoder) gst_object_unref(fec_encoder);
}

Link::Reading Link::read(Clock::time_point now) {
    std::lock_guard lock(mutex);
    estimator.update(now);
    // Parity rides inside the estimate: the picture gets the rest.
    const double media_bps = estimator.estimate_bps() / (1.0 + parity_percent / 100.0);
    return {estimator.heard(), media_bps, estimator.ever_cut(), estimator.calm(now)};
}

}  // namespace kx::media
