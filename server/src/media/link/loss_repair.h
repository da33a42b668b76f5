// Retransmission driven by the browser's transport-wide feedback, at the GStreamer edge (see
// loss_repair_policy.h for why).
#pragma once

#include <gst/gst.h>

#include <memory>
#include <mutex>
#include <vector>

#include "media/link/feedback.h"
#include "media/link/loss_repair_policy.h"

namespace kx::media {

class Link;

// What loss repair keeps of one connection's packets.
struct FeedbackRepair {
    bool on = false;  // set up before the feedback is watched; never unset
    guint video_pt = 0;
    guint8 twcc_id = 0;
    std::mutex mutex;  // the sending thread records, the RTCP thread reports
    LossRepair losses;
    guint video_ssrc = 0;
    bool ssrc_known = false;
};

// Every packet leaving `webrtc`'s RTP session is recorded by its transport-wide number
// (extension `twcc_id`), so that a video packet (payload type `video_pt`) that the feedback
// reports lost can be asked of the retransmission sender again. Sets link->repair.on; false
// (and off) when something it needs is not there.
bool record_sent_packets(GstElement* webrtc, const std::shared_ptr<Link>& link, int video_pt,
                         int twcc_id);
// A report's packets: those lost are asked again through `requests` (the way the browser's own
// requests go, through the budget), while the link does not queue.
void repair_losses(Link& link, GstPad* requests, const std::vector<ReportedPacket>& packets);

}  // namespace kx::media
