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

#include "media/link/departures.h"
#include "media/link/link_limits.h"
#include "media/link/loss_repair.h"
#include "media/link/offered_video.h"
#include "media/link/pacing_policy.h"
#include "media/link/playout_policy.h"
#include "media/link/queue_delay.h"
#include "media/link/rate_estimator.h"
#include "media/link/retransmission_policy.h"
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
                    std::function<void(Repair, double rtt_ms)> held);
    // Whether an input echo may go now (any thread).
    bool may_echo();
    // A round trip measured (ms): the playout delay and the parity follow it and the loss.
    // Both when either changed.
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

    // What the link's GStreamer parts share, from the RTP threads and the loop thread.
    std::mutex mutex;  // guards the members below up to over_tcp
    RateEstimator estimator{limits::kEstimate};
    RetransmitBudget budget{limits::kRetransmitShare, limits::kRetransmitBurst};
    // The same kind of bucket for the input echoes (see limits::kEchoShare).
    RetransmitBudget echo_budget{limits::kEchoShare, limits::kEchoBurst, limits::kEchoBytes};
    QueueDelay queue_delay;
    // Measured from a report's packets, taken by the report's statistics that follow it.
    std::optional<QueueDelay::Reading> queue_reading;
    PlayoutPolicy playout;
    GstElement* fec_encoder = nullptr;  // a reference; null without FEC
    int parity_percent = 0;             // parity sent, in percent of the media's packets
    unsigned long long reports = 0;     // feedback statistics received
    Clock::time_point last_report{};
    // The selected path runs over TCP, which repairs its own losses: nothing is sent again
    // (neither on the browser's requests nor from the feedback), and the rate follows the delay
    // that TCP's queue builds, which the feedback's packet times show as on any queue.
    std::atomic<bool> over_tcp{false};
    // When the packets left, and whether they are stamped so (see departures.h): the feedback
    // is then read by those times.
    Departures departures;
    std::atomic<bool> departures_stamped{false};
    // The delay the video's packets ask the browser to hold each frame (read by the payloader).
    PlayoutDelayMs playout_delay = std::make_shared<std::atomic<int>>(0);
    FeedbackRepair repair;  // set up by attach() when the offer has the extension it needs
    Pacer pacer{limits::kPaceMaxSpread, limits::kPaceBurst};  // the branch's streaming thread
    KeyFrameRequest key_frame;
};

// A link as GStreamer callbacks hold it (see callback_data.h).
using LinkRef = std::shared_ptr<Link>;

}  // namespace kx::media
