#include "media/ice_agent.h"

#ifndef GST_USE_UNSTABLE_API
#define GST_USE_UNSTABLE_API
#endif
#include <gst/webrtc/webrtc.h>

namespace kx::media {

void configure_ice_agent(GstElement* webrtc, const RtcNetwork& network) {
    GstWebRTCICE* ice = nullptr;
    g_object_get(webrtc, "ice-agent", &ice, nullptr);
    if (!ice) return;
    // Both UDP and TCP passive sockets are bound within the range.
    if (network.ports)
        g_object_set(ice, "min-rtp-port", guint(network.ports->min), "max-rtp-port",
                     guint(network.ports->max), nullptr);
    // The agent would otherwise ask the network's router (UPnP) to open ports for it: a server
    // must not change its network's router, and the discovery holds up every answer on a
    // network that has a default route.
    if (g_object_class_find_property(G_OBJECT_GET_CLASS(ice), "agent")) {
        GObject* agent = nullptr;
        g_object_get(ice, "agent", &agent, nullptr);
        if (agent && g_object_class_find_property(G_OBJECT_GET_CLASS(agent), "upnp"))
            g_object_set(agent, "upnp", FALSE, nullptr);
        if (agent) g_object_unref(agent);
    }
    gst_object_unref(ice);
}

}  // namespace kx::media
