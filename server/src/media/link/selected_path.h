// Which transport a connection's selected ICE pair uses, at the GStreamer edge. Over TCP the
// link delivers every packet itself: repair by retransmission would only send the same data
// twice and deepen the queue (see Link::over_tcp).
#pragma once

#include <gst/gst.h>

#include <functional>
#include <memory>

namespace kx::media {

class Link;

// Asks `webrtc` for its statistics and, once they come (on a GStreamer thread), sets
// link->over_tcp from the selected pair's candidates; calls `changed` when that flips.
// Nothing happens while no pair is selected.
void check_selected_path(GstElement* webrtc, const std::shared_ptr<Link>& link,
                         std::function<void(bool over_tcp)> changed);

}  // namespace kx::media
