// webrtcbin's insides that the server reaches into, found here and nowhere else. None of them is
// webrtcbin's interface: they are how GStreamer 1.22 builds it (rtpbin by its name, elements by
// their factory, the FEC encoders as they are added, the ICE agent's TCP sockets), and a
// GStreamer update may move any of them. Each finder returns null (or nothing) when its part is
// not there; the callers then log it with part_missing() and carry on without what it gives, and
// webrtcbin_parts_test builds a real connection's webrtcbin and fails.
#pragma once

#include <gst/gst.h>

#include <functional>
#include <vector>

namespace kx::media::webrtcbin_parts {

// The video payloader of a connection's branch (named "pay" by make_branch()): a reference to
// unref, or null.
GstElement* payloader(GstElement* branch);

// The first element made by `factory` inside `bin`, at any depth: a reference to unref, or null.
GstElement* find_by_factory(GstElement* bin, const char* factory);

// rtpbin's RTP session of the (bundled) media: a reference to unref, or null.
GObject* rtp_session(GstElement* webrtc);
// The pad where rtpbin hands the session's packets to the transport (after the RTP session
// numbered them): a reference to unref, or null.
GstPad* rtp_sent_pad(GstElement* webrtc);
// The retransmission sender (rtprtxsend), once the answer offers retransmission.
GstElement* rtx_sender(GstElement* webrtc);
// The data channels' SCTP encoder (sctpenc), once the answer is set.
GstElement* sctp_encoder(GstElement* webrtc);
// The ICE transport's sink (nicesink), where packets go to the socket.
GstElement* ice_sink(GstElement* webrtc);
// The ICE transport's sources (nicesrc), where every packet from the browser arrives: references
// to unref.
std::vector<GstElement*> ice_sources(GstElement* webrtc);

// Calls `found` with the RED encoder (rtpredenc) and then the ULPFEC encoder (rtpulpfecenc),
// each once as webrtcbin adds it (the other argument null), once the answer asks for FEC and the
// video flows; on a streaming thread.
using FecFound = std::function<void(GstElement* red, GstElement* parity)>;
void on_fec_encoders(GstElement* webrtc, FecFound found);

// Calls `fn` with every connected TCP socket of this process whose local port is one of `ports`.
// The ICE agent offers no way to its TCP sockets; this is how they are reached.
void for_each_tcp_socket(const std::vector<unsigned>& ports, const std::function<void(int fd)>& fn);

// One line on standard error: webrtcbin's `part` is not where this GStreamer version was known to
// build it, so `lost` (what the server goes without).
void part_missing(const char* part, const char* lost);

}  // namespace kx::media::webrtcbin_parts
