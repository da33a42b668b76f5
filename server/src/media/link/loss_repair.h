// Retransmission driven by the browser's transport-wide feedback, at the GStreamer edge (see
// rate/loss_repair.h for why).
#pragma once

#include <gst/gst.h>

#include <memory>

#include "media/link/link.h"

namespace kx::media {

// Once the connection is up: every packet leaving `webrtc`'s RTP session is recorded by its
// transport-wide number (extension `twcc_id`), and a video packet (payload type `video_pt`)
// that the feedback reports lost is asked of the retransmission sender again, within `link`'s
// budget, while the link does not queue. Call it before watch_link(), which hands it the
// reports (it sets link->on_reported). False when something it needs is not there.
bool repair_from_feedback(GstElement* webrtc, const std::shared_ptr<LinkState>& link, int video_pt,
                          int twcc_id);

}  // namespace kx::media
