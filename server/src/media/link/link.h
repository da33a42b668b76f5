// What each connection learns about its link, at the GStreamer edge: retransmission of lost
// packets on the browser's NACKs (in the RTX form its offer negotiates), and the browser's
// transport-wide feedback fed into the connection's rate estimate.
#pragma once

#include <gst/gst.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "media/link/queue_delay.h"
#include "media/link/rate_estimator.h"
#include "media/link/retransmission_policy.h"

namespace kx::media {

// One packet of a transport-wide feedback report, as the RTP session passes the report upstream
// (an "RTPTWCCPackets" event) just before it updates its statistics.
struct ReportedPacket {
    std::uint16_t seq = 0;  // transport-wide
    bool lost = false;
    std::int64_t sent_ns = 0, arrived_ns = 0;  // each by its own side's clock; arrived: not lost
};
// The packets of such an event; nothing for any other event.
std::optional<std::vector<ReportedPacket>> reported_packets(GstEvent* event);

// Shared by the connection's RTP threads (feedback, retransmission requests) and the loop
// thread (which reads the estimate).
struct LinkState {
    std::mutex mutex;
    // Up to a little over the view's top rate: retransmissions and headers ride on top.
    RateEstimator estimator{{150'000, 1'750'000, 1'200'000}};
    RetransmitBudget budget{0.25, 40};
    QueueDelay queue_delay;
    // Measured from a report's packets, taken by the report's statistics that follow it.
    std::optional<double> standing_queue_ms;
    unsigned long long reports = 0;
    // The selected path runs over TCP, which repairs its own losses: nothing is sent again
    // (neither on the browser's requests nor from the feedback), and the rate follows the delay
    // that TCP's queue builds, which the feedback's packet times show as on any queue.
    std::atomic<bool> over_tcp{false};
    std::chrono::steady_clock::time_point last_report{};
    // Called (on an RTP thread) when what the browser had in flight was lost: when feedback comes
    // back after a silence (the link was down: it needs a key frame now), or when a queue on the
    // way overflowed (`after_drain`: the key frame should wait until the cut has emptied it).
    std::function<void(bool after_drain)> on_lost_picture;
    // Also given each report's packets (on an RTP thread), with the pad that takes
    // retransmission requests. Set before watch_link().
    std::function<void(LinkState&, GstPad* requests, const std::vector<ReportedPacket>&)>
        on_reported;
};

// A link as GStreamer callbacks hold it: `new LinkRef(link)` as their data, freed by these.
using LinkRef = std::shared_ptr<LinkState>;
void free_link(gpointer data);
void free_link_closure(gpointer data, GClosure*);

// The first element made by `factory` inside `bin` (a reference to unref), or null.
GstElement* find_by_factory(GstElement* bin, const char* factory);

// Before the offer is answered: the answer then offers retransmission for the video.
void enable_retransmission(GstElement* webrtc);
// Once the connection is up: feedback (its statistics and the queue its packet times show)
// reaches `link`, and retransmissions draw on its budget.
// Set link->on_lost_picture (and on_reported) before.
// False when the RTP session is not there (yet).
bool watch_link(GstElement* webrtc, const std::shared_ptr<LinkState>& link);

}  // namespace kx::media
