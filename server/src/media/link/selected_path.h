// Which transport a connection's selected ICE pair uses, at the GStreamer edge. Over TCP the
// link delivers every packet itself: repair by retransmission would only send the same data
// twice and deepen the queue (see Link::over_tcp).
#pragma once

#include <gst/gst.h>

#include <functional>
#include <memory>

#include "media/link/link.h"

namespace kx::media {

// Asks `webrtc` for its statistics and, once they come (on a GStreamer thread), sets
// link->over_tcp from the selected pair's candidates and calls `changed` when that flips
// (nothing while no pair is selected); hands the round trip the browser's reports show to the
// link, and calls `held` when the playout delay that follows from it changes.
void check_selected_path(GstElement* webrtc, const std::shared_ptr<Link>& link,
                         std::function<void(bool over_tcp)> changed,
                         std::function<void(Link::Repair)> held);

}  // namespace kx::media
