// Pacing of a connection's video packets at the GStreamer edge (see pacing_policy.h for why).
#pragma once

#include <gst/gst.h>

#include <memory>

namespace kx::media {

class Link;

// From now on the packets of `peer_bin`'s payloader leave paced a little faster than `link`'s
// estimate, once that link has shown its limit; until then they go as they come. Returns false
// when the bin has no payloader.
bool pace_video(GstElement* peer_bin, const std::shared_ptr<Link>& link);

}  // namespace kx::media
