// The user data every GStreamer signal and promise callback of a connection gets, and the
// callbacks that one part of the media server connects on behalf of another.
#pragma once

#include <gst/gst.h>
#ifndef GST_USE_UNSTABLE_API
#define GST_USE_UNSTABLE_API
#endif
#include <gst/webrtc/webrtc.h>

#include <memory>
#include <string>

#include "media/callback_data.h"

namespace kx::media {

class MediaServer;
class Connection;

// What a connection's signal and promise callbacks get (through callback_data.h): the
// connection, kept alive while GStreamer may still call, and its server.
struct ConnectionCall {
    std::shared_ptr<Connection> connection;
    MediaServer* server;
};

// Bytes sent on the channel that still wait in the server for the transport to take them.
inline guint64 queued_bytes(GstWebRTCDataChannel* channel) {
    guint64 n = 0;
    if (channel) g_object_get(channel, "buffered-amount", &n, nullptr);
    return n;
}

// negotiation.cpp: finishes the answer once ICE gathering is complete.
void on_gathering(GstElement*, GParamSpec*, gpointer data);
// data_channels.cpp: a channel the browser opened.
void on_data_channel(GstElement*, GstWebRTCDataChannel* channel, gpointer data);

}  // namespace kx::media
