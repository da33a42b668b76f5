// The browser's transport-wide feedback, at the GStreamer edge: its statistics feed the link's
// rate estimate, and the packets of each report the queue measure and loss repair. The requests
// to send lost packets again pass the same place, on their way to the budget.
#pragma once

#include <gst/gst.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

namespace kx::media {

class Link;
struct OfferedVideo;

// One packet of a transport-wide feedback report, as the RTP session passes the report upstream
// (an "RTPTWCCPackets" event) just before it updates its statistics.
struct ReportedPacket {
    std::uint16_t seq = 0;  // transport-wide
    bool lost = false;
    std::int64_t sent_ns = 0, arrived_ns = 0;  // each by its own side's clock; arrived: not lost
};
// The packets of such an event; nothing for any other event.
std::optional<std::vector<ReportedPacket>> reported_packets(GstEvent* event);

// What the feedback's readers need before its first report: the sent packets recorded for the
// loss repair, and their departures stamped, by whose times the reports are read. Only
// prepare_feedback() makes one, and watch_feedback() takes one.
class FeedbackReady {
    friend FeedbackReady prepare_feedback(GstElement* webrtc, const std::shared_ptr<Link>& link,
                                          const OfferedVideo& offered);
    FeedbackReady() = default;
};

// Every packet leaving `webrtc`'s RTP session is recorded (see record_sent_packets()), and
// stamped as it goes to the socket by its transport-wide number (see departures.h); without a
// socket element to watch, the session's own stamps count.
FeedbackReady prepare_feedback(GstElement* webrtc, const std::shared_ptr<Link>& link,
                               const OfferedVideo& offered);

// Feedback (its statistics and the queue its packet times show) reaches `link`, and
// retransmissions draw on its budget. False when the RTP session is not there (yet).
bool watch_feedback(GstElement* webrtc, const std::shared_ptr<Link>& link, FeedbackReady);

}  // namespace kx::media
