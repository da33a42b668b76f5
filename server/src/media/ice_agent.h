// A new connection's ICE agent, set up for the server's network (see rtc_network.h), at the
// GStreamer edge.
#pragma once

#include <gst/gst.h>

#include "media/rtc_network.h"

namespace kx::media {

// Binds `webrtc`'s UDP and TCP sockets within --rtc-ports, when given, and keeps the agent from
// asking the router to open ports (UPnP).
void configure_ice_agent(GstElement* webrtc, const RtcNetwork& network);

}  // namespace kx::media
