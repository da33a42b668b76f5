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

// One packet of a transport-wide feedback report, as the RTP session passes the report upstream
// (an "RTPTWCCPackets" event) just before it updates its statistics.
struct ReportedPacket {
    std::uint16_t seq = 0;  // transport-wide
    bool lost = false;
    std::int64_t sent_ns = 0, arrived_ns = 0;  // each by its own side's clock; arrived: not lost
};
// The packets of such an event; nothing for any other event.
std::optional<std::vector<ReportedPacket>> reported_packets(GstEvent* event);

// Feedback (its statistics and the queue its packet times show) reaches `link`, and
// retransmissions draw on its budget. False when the RTP session is not there (yet).
bool watch_feedback(GstElement* webrtc, const std::shared_ptr<Link>& link);

// Every packet is stamped as it goes to `webrtc`'s socket, by its transport-wide number in
// extension `twcc_id` (see departures.h), and the feedback is read by those times. False (and
// the session's own stamps count) when there is no socket element to watch.
bool stamp_departures(GstElement* webrtc, const std::shared_ptr<Link>& link, int twcc_id);

}  // namespace kx::media
