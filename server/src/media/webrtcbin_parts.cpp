/*
 * Reaches elements inside a webrtcbin by name, by a recursive walk that compares factory names, or
 * by a signal as they are added, and reaches TCP sockets by listing the process's own descriptors.
 * Nothing is remembered between calls, so a lookup that gave null can succeed later, once the
 * element exists. Lookups return references that the caller must release, while the elements and
 * descriptors passed to callbacks are only lent.
 */
#include "media/webrtcbin_parts.h"

#include <dirent.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstdio>
#include <cstdlib>

#include "media/callback_data.h"

namespace kx::media::webrtcbin_parts {
namespace {

bool made_by(GstElement* e, const char* factory) {
    GstElementFactory* f = gst_element_get_factory(e);
    return f && g_str_equal(GST_OBJECT_NAME(f), factory);
}

// Every element inside `bin` made by `factory`, at any depth, until `take` says enough.
template <typename Take>
void each_made_by(GstElement* bin, const char* factory, Take take) {
    GstIterator* it = gst_bin_iterate_recurse(GST_BIN(bin));
    GValue item = G_VALUE_INIT;
    bool more = true;
    while (more && gst_iterator_next(it, &item) == GST_ITERATOR_OK) {
        auto* e = GST_ELEMENT(g_value_get_object(&item));
        if (made_by(e, factory)) more = take(e);
        // The value owns a reference to the element and the reset drops it, so `take` must add its
        // own to keep `e` after it returns.
        g_value_reset(&item);
    }
    g_value_unset(&item);
    gst_iterator_free(it);
}

GstElement* rtpbin(GstElement* webrtc) { return gst_bin_get_by_name(GST_BIN(webrtc), "rtpbin"); }

// The port is in host byte order; 0 stands for a failed call and for other address families, such
// as Unix sockets.
unsigned local_port(int fd) {
    sockaddr_storage local{};
    socklen_t len = sizeof local;
    if (getsockname(fd, reinterpret_cast<sockaddr*>(&local), &len) != 0) return 0;
    if (local.ss_family == AF_INET)
        return ntohs(reinterpret_cast<const sockaddr_in&>(local).sin_port);
    if (local.ss_family == AF_INET6)
        return ntohs(reinterpret_cast<const sockaddr_in6&>(local).sin6_port);
    return 0;
}

}  // namespace

GstElement* find_by_factory(GstElement* bin, const char* factory) {
    GstElement* found = nullptr;
    each_made_by(bin, factory, [&](GstElement* e) {
        found = GST_ELEMENT(gst_object_ref(e));
        return false;
    });
    return found;
}

GstElement* payloader(GstElement* branch) { return gst_bin_get_by_name(GST_BIN(branch), "pay"); }

GObject* rtp_session(GstElement* webrtc) {
    GstElement* bin = rtpbin(webrtc);
    if (!bin) return nullptr;
    GObject* session = nullptr;
    // The signal hands back a reference of its own, so the session stays valid after the bin is
    // released below.
    g_signal_emit_by_name(bin, "get-session", 0u, &session);
    gst_object_unref(bin);
    return session;
}

GstPad* rtp_sent_pad(GstElement* webrtc) {
    GstElement* bin = rtpbin(webrtc);
    if (!bin) return nullptr;
    GstPad* pad = gst_element_get_static_pad(bin, "send_rtp_src_0");
    gst_object_unref(bin);
    return pad;
}

GstElement* rtx_sender(GstElement* webrtc) { return find_by_factory(webrtc, "rtprtxsend"); }

GstElement* sctp_encoder(GstElement* webrtc) { return find_by_factory(webrtc, "sctpenc"); }

GstElement* ice_sink(GstElement* webrtc) { return find_by_factory(webrtc, "nicesink"); }

std::vector<GstElement*> ice_sources(GstElement* webrtc) {
    std::vector<GstElement*> found;
    each_made_by(webrtc, "nicesrc", [&](GstElement* e) {
        found.push_back(GST_ELEMENT(gst_object_ref(e)));
        return true;
    });
    return found;
}

void on_fec_encoders(GstElement* webrtc, FecFound found) {
    // webrtcbin builds both encoders inside a bin of their own and adds that to its RTP bin; the
    // bin is announced, and then each element inside it, so each encoder is found once.
    connect_signal(webrtc, "deep-element-added",
                   G_CALLBACK(+[](GstBin*, GstBin*, GstElement* added, gpointer data) {
                       if (made_by(added, "rtpredenc"))
                           from_callback<FecFound>(data)(added, nullptr);
                       if (made_by(added, "rtpulpfecenc"))
                           from_callback<FecFound>(data)(nullptr, added);
                   }),
                   std::move(found));
}

void for_each_tcp_socket(const std::vector<unsigned>& ports,
                         const std::function<void(int fd)>& fn) {
    DIR* dir = opendir("/proc/self/fd");
    if (!dir) return;
    while (const dirent* e = readdir(dir)) {
        char* end = nullptr;
        const long fd = std::strtol(e->d_name, &end, 10);
        // Drops "." and "..", which do not parse as numbers, and the descriptor this listing
        // itself holds open.
        if (end == e->d_name || *end != '\0' || fd == dirfd(dir)) continue;
        int type = 0, listening = 0;
        socklen_t len = sizeof type;
        // The call fails on plain files and pipes, which leaves sockets; UDP ones are dropped by
        // their type.
        if (getsockopt(int(fd), SOL_SOCKET, SO_TYPE, &type, &len) != 0 || type != SOCK_STREAM)
            continue;
        // getsockopt() writes to the length, so it is set afresh for the next option.
        len = sizeof listening;
        // A listening socket shares its local port with the connections it accepted, so the port
        // alone would not tell them apart.
        if (getsockopt(int(fd), SOL_SOCKET, SO_ACCEPTCONN, &listening, &len) != 0 || listening)
            continue;
        const unsigned port = local_port(int(fd));
        // Port 0 marks a failed lookup and never matches, even if listed. `fn` runs once per
        // matching entry, so a port listed twice gets two calls.
        for (unsigned p : ports)
            if (port != 0 && p == port) fn(int(fd));
    }
    closedir(dir);
}

void part_missing(const char* part, const char* lost) {
    std::fprintf(stderr,
                 "media: webrtcbin's %s is not where this server looks for it (a GStreamer "
                 "version it was not built for?); %s\n",
                 part, lost);
}

}  // namespace kx::media::webrtcbin_parts
