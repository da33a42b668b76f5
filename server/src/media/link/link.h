// One connection's link: everything the server learns about the way to the browser and
// everything that follows from it. It holds the rate estimate, the queue measured from the
// feedback's packet times, the retransmission budget, the repair of losses the feedback reports,
// the pacing of the video, whether the path runs over TCP, and where the key-frame requests for
// a lost picture go. The connection set-up makes one per connection and attaches it, with one
// call, once the connection is up; its GStreamer callbacks share it through std::shared_ptr.
//
// The parts, each a plain policy (testable without GStreamer) beside its GStreamer half:
//   feedback.*                            the browser's transport-wide feedback read
//   rate_estimator.*, queue_delay.*       what the link carries, the queue standing on it
//   retransmission_policy.*, retransmission.*   how many lost packets may go again
//   loss_repair_policy.*, loss_repair.*   repair of the losses the feedback reports
//   pacing_policy.*, pacing.*             the video's packets spread over time
//   echo_delivery.*, selected_path.*      the input echoes' delivery, the path's transport
//   link_limits.h                         every limit, in one place
#pragma once

#include <gst/gst.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "media/link/departures.h"
#include "media/link/feedback.h"
#include "media/link/feedback_round_trip.h"
#include "media/link/link_limits.h"
#include "media/link/loss_repair.h"
#include "media/link/offered_video.h"
#include "media/link/pacing_policy.h"
#include "media/link/playout_policy.h"
#include "media/link/queue_delay.h"
#include "media/link/rate_estimator.h"
#include "media/link/retransmission_policy.h"
#include "media/link/side_traffic.h"
#include "media/playout_delay_ext.h"

namespace kx::media {

// Threads: made on an HTTP thread, attached and read (read(), check_path()) on the loop thread,
// fed by the connection's RTP, RTCP and streaming threads through its GStreamer callbacks, and
// asked may_echo() on its signalling thread. Its shared state is guarded by `mutex` or atomic.
class Link : public std::enable_shared_from_this<Link> {
public:
    using Clock = RateEstimator::Clock;
    // Asks (on an RTP thread) for a key frame for the connection, `after` from now: what the
    // browser had in flight was lost. At once when feedback comes back after a silence (the link
    // was down); after limits::kDrain when a queue on the way overflowed (the key frame should
    // wait until the cut has emptied it).
    using KeyFrameRequest = std::function<void(std::chrono::milliseconds after)>;
    // What the link asks for against loss: how long the browser holds frames, and how much
    // parity goes with the video.
    struct Repair {
        int delay_ms;
        int parity_percent;
        double rtt_ms;  // the round trip they were sized for
    };

    // Before the offer is answered: the answer then offers retransmission for the video, and
    // forward error correction where the offer lists it.
    void offer_repair(GstElement* webrtc, const OfferedVideo& offered);
    static void offer_retransmission(GstElement* webrtc);

    // Once the connection is up (its channels came): feedback from `webrtc` reaches the estimate
    // and the queue measure, retransmissions draw on the budget, losses the feedback reports are
    // repaired (when the offer has the transport-wide sequence number extension), parity is
    // sized, the echoes follow the queue, and the video of the connection's branch `bin` is
    // paced.
    void attach(GstElement* bin, GstElement* webrtc, const OfferedVideo& offered,
                KeyFrameRequest key_frame);

    // Asks `webrtc` which transport its selected pair uses and what round trip the browser's
    // reports show. Once told (on a GStreamer thread) it sets over_tcp and calls `changed` when
    // that flips, and moves the frames' playout delay on, calling `held` when that changes.
    void check_path(GstElement* webrtc, std::function<void(bool over_tcp)> changed,
                    std::function<void(Repair)> held);
    // Whether an input echo may go now (any thread).
    bool may_echo();
    // A round trip measured (ms): the playout delay and the parity follow it and the loss.
    // Both when either changed. The feedback's own round trip counts too, when longer.
    std::optional<Repair> on_round_trip(double rtt_ms);
    // The parity encoder (rtpulpfecenc) of the connection's video, which the link sizes.
    void set_fec_encoder(GstElement* encoder);
    ~Link();

    // The estimate as the view's encoder rates read it (loop thread), moved on to `now`.
    struct Reading {
        bool heard = false;  // it rests on feedback
        double estimate_bps = 0;
        bool limited = false;  // congestion has cut it: it is a limit, not a floor
        bool calm = false;     // see RateEstimator::calm()
    };
    Reading read(Clock::time_point now);

    // What happens on the link, as the connection's GStreamer threads see it.
    // Feedback arrived: a window of the browser's transport-wide statistics (RTCP thread). The
    // estimate follows it; when the feedback resumed after a silence, or a queue on the way
    // overflowed, what the browser had in flight is lost and a key frame is asked for.
    void on_feedback(FeedbackWindow window);
    // A report's packets arrived (RTCP thread): the queue they show waits for the statistics
    // that follow them. The round trip they show (from when the newest left to now) moves the
    // playout delay and parity on at once when it is clearly longer than the one they were
    // sized for (a route changed), without waiting for the browser's next receiver report.
    void on_report(const std::vector<ReportedPacket>& packets);
    // A video or repair packet went to the socket (sending thread), by its transport-wide
    // number; from the first on, the feedback is read by these times (see departures.h).
    void on_packet_left(std::uint16_t seq, std::int64_t now_ns);
    // Any other packet went to the socket (data channels, RTCP, STUN; any sending thread).
    void on_side_packet_left(std::size_t bytes) { side_.add(bytes); }
    void mark_departures_stamped() { departures_stamped_ = true; }
    // The selected path's transport, as last told (any thread); returns what it was before.
    bool on_path(bool over_tcp) { return over_tcp_.exchange(over_tcp); }
    // The path runs over TCP, which repairs its own losses: nothing is sent again (neither on
    // the browser's requests nor from the feedback), and the rate follows the delay that TCP's
    // queue builds, which the feedback's packet times show as on any queue.
    bool over_tcp() const { return over_tcp_; }
    // A queue stands on the link now (any thread).
    bool queueing();
    // A retransmission request passes (RTCP thread): whether it may go, drawing on the budget,
    // and whether a copy goes with it (see retransmission.cpp).
    struct Resend {
        bool go = false;
        bool twice = false;
    };
    Resend on_retransmission_request();
    // The rate the video's packets leave at, 0 for at once (see pacing.cpp).
    double pace_bps();
    // A watcher kept on an encoding above its estimate (the server had no CPU for the smaller
    // one) gets it paced at that encoding's rate: paced at its estimate, its frames would pile up
    // here and be dropped, and a watcher has no input echoes to keep ahead of a queue on its
    // link. 0: paced at the estimate (loop thread).
    void pace_at_least(double bps) { pace_floor_bps_ = bps; }
    // The pacer, the branch's streaming thread's alone.
    Pacer& pacer() { return pacer_; }
    // Loss repair's record of the packets sent, with a mutex of its own (see loss_repair.h).
    FeedbackRepair& repair() { return repair_; }
    // The delay the video's packets ask the browser to hold each frame (read by the payloader).
    const PlayoutDelayMs& playout_delay() const { return playout_delay_; }

private:
    // Sizes the playout delay and the parity for `rtt_ms` (the mutex held).
    std::optional<Repair> size_repair(double rtt_ms);

    // What the link's GStreamer parts share, from the RTP threads and the loop thread.
    std::mutex mutex_;  // guards the members below up to last_report_
    RateEstimator estimator_{limits::kEstimate};
    RetransmitBudget budget_{limits::kRetransmitShare, limits::kRetransmitBurst};
    // The same kind of bucket for the input echoes (see limits::kEchoShare).
    RetransmitBudget echo_budget_{limits::kEchoShare, limits::kEchoBurst, limits::kEchoBytes};
    QueueDelay queue_delay_;
    // Measured from a report's packets, taken by the report's statistics that follow it.
    std::optional<QueueDelay::Reading> queue_reading_;
    PlayoutPolicy playout_;
    FeedbackRoundTrip feedback_round_trip_;
    double repair_rtt_ms_ = -1;  // the round trip the playout delay and parity were sized for
    GstElement* fec_encoder_ = nullptr;  // a reference; null without FEC
    int parity_percent_ = 0;             // parity sent, in percent of the media's packets
    unsigned long long reports_ = 0;     // feedback statistics received
    Clock::time_point last_report_{};
    std::atomic<bool> over_tcp_{false};
    std::atomic<double> pace_floor_bps_{0};
    // When the packets left, and whether they are stamped so.
    Departures departures_;
    std::atomic<bool> departures_stamped_{false};
    SideTraffic side_;  // read under `mutex`
    PlayoutDelayMs playout_delay_ = std::make_shared<std::atomic<int>>(0);
    FeedbackRepair repair_;  // set up by attach() when the offer has the extension it needs
    Pacer pacer_{limits::kPaceMaxSpread, limits::kPaceBurst};
    KeyFrameRequest key_frame_;
};

// A link as GStreamer callbacks hold it (see callback_data.h).
using LinkRef = std::shared_ptr<Link>;

}  // namespace kx::media
