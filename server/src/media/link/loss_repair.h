// Retransmission driven by the browser's transport-wide feedback, at the GStreamer edge (see
// loss_repair_policy.h for why).
#pragma once

#include <gst/gst.h>

#include <memory>
#include <mutex>
#include <vector>

#include "media/link/feedback.h"
#include "media/link/loss_repair_policy.h"
#include "media/link/offered_video.h"

namespace kx::media {

class Link;

// What loss repair keeps of one connection's packets.
struct FeedbackRepair {
    bool on = false;  // set up before the feedback is watched; never unset
    guint video_pt = 0;
    guint red_pt = 0, ulpfec_pt = 0;  // when the video goes inside RED (0: it does not)
    guint8 twcc_id = 0;
    std::mutex mutex;  // the sending thread records, the RTCP thread reports
    LossRepair losses;
    guint video_ssrc = 0;
    bool ssrc_known = false;
};

// Every packet leaving `webrtc`'s RTP session is recorded by its transport-wide number, so that
// a video packet (VP8, or VP8 inside RED; parity is not worth sending again) that the feedback
// reports lost can be asked of the retransmission sender again. Sets link->repair.on; false
// (and off) when something it needs is not there.
bool record_sent_packets(GstElement* webrtc, const std::shared_ptr<Link>& link,
                         const OfferedVideo& offered);
// A report's packets: those lost are asked again through `requests` (the way the browser's own
// requests go, through the budget), while the link does not queue.
void repair_losses(Link& link, GstPad* requests, const std::vector<ReportedPacket>& packets);

}  // namespace kx::media
