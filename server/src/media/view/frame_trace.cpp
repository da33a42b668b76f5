/*
 * Follows a frame through the pipeline and writes a text line at each stage. drawn() keeps a
 * slot's latest stamps, the push hook files them under the buffer about to be pushed, and the
 * probe at the encoder's input takes that entry out again. The encoder puts out other buffers, so
 * from there on only the pts ties the lines together. mutex_ guards the stamps and the pending
 * map, and is released before a line is written.
 */
#include "media/view/frame_trace.h"

#include <gst/rtp/gstrtpbuffer.h>

#include <cstdio>
#include <memory>
#include <string>

#include "media/callback_data.h"
#include "media/view/view_pipeline.h"
#include "media/webrtcbin_parts.h"

namespace kx::media {

// What one pad probe needs: the trace, and whose frames pass.
struct FrameTrace::Probe {
    // Each pad probe owns its Probe, which free_probe deletes with it. `peer` stays 0 for the
    // probes on a view's encoder.
    FrameTrace* trace;
    int slot;
    int peer = 0;
    GstClockTime last_pts = GST_CLOCK_TIME_NONE;  // payloader: one line per frame
};

namespace {

long long pts_of(GstBuffer* b) {
    // -1 stands for a buffer without a timestamp.
    return GST_BUFFER_PTS_IS_VALID(b) ? static_cast<long long>(GST_BUFFER_PTS(b)) : -1;
}

template <typename F>
void add_probe(GstElement* e, const char* pad, GstPadProbeType type, void* data, F fn,
               GDestroyNotify free_data) {
    GstPad* p = gst_element_get_static_pad(e, pad);
    if (!p) return;
    gst_pad_add_probe(p, type, fn, data, free_data);
    gst_object_unref(p);
}

constexpr GDestroyNotify free_probe = free_callback_data<FrameTrace::Probe>;

}  // namespace

void FrameTrace::drawn(sim::Slot s, const DrawStamps& d) {
    std::lock_guard lock(mutex_);
    drawn_[sim::index(s)] = d;
}

std::function<void(GstBuffer*)> FrameTrace::push_hook(sim::Slot s) {
    return [this, slot = sim::index(s)](GstBuffer* b) {
        // Read before locking, so that a wait for the mutex does not count as conversion time.
        const std::int64_t now = game::trace_clock_ns();
        std::lock_guard lock(mutex_);
        // The pointer is only a key; no reference is held. A frame replaced before it reaches the
        // encoder leaves its entry behind, and the next push of the same pooled buffer overwrites
        // it.
        pending_[b] = {slot, drawn_[slot], now};
    };
}

void FrameTrace::watch_view(sim::Slot s, ViewPipeline& view) {
    const int slot = sim::index(s);
    GstElement* enc = view.encoder();
    // The frame line is written here and not in the hook because the appsrc sets the pts only
    // after the push.
    add_probe(
        enc, "sink", GST_PAD_PROBE_TYPE_BUFFER, callback_data(Probe{this, slot}),
        +[](GstPad*, GstPadProbeInfo* info, gpointer data) {
            const auto* p = &from_callback<Probe>(data);
            GstBuffer* b = GST_PAD_PROBE_INFO_BUFFER(info);
            const std::int64_t now = game::trace_clock_ns();
            Pending f{};
            {
                std::lock_guard lock(p->trace->mutex_);
                const auto it = p->trace->pending_.find(b);
                // A buffer the hook never filed passes without a line.
                if (it == p->trace->pending_.end()) return GST_PAD_PROBE_OK;
                f = it->second;
                p->trace->pending_.erase(it);
            }
            char line[256];
            std::snprintf(line, sizeof line, "frame %d %lld %lld %lld %lld %lld %lld %u %d\n",
                          f.slot, pts_of(b), static_cast<long long>(f.draw.tick),
                          static_cast<long long>(f.draw.draw_start),
                          static_cast<long long>(f.draw.draw_end),
                          static_cast<long long>(f.converted), static_cast<long long>(now),
                          unsigned{f.draw.input_seq}, f.draw.early ? 1 : 0);
            p->trace->out_.write(line);
            return GST_PAD_PROBE_OK;
        },
        free_probe);
    add_probe(
        enc, "src", GST_PAD_PROBE_TYPE_BUFFER, callback_data(Probe{this, slot}),
        +[](GstPad*, GstPadProbeInfo* info, gpointer data) {
            const auto* p = &from_callback<Probe>(data);
            GstBuffer* b = GST_PAD_PROBE_INFO_BUFFER(info);
            char line[128];
            std::snprintf(line, sizeof line, "enc %d %lld %lld %zu\n", p->slot, pts_of(b),
                          static_cast<long long>(game::trace_clock_ns()), gst_buffer_get_size(b));
            p->trace->out_.write(line);
            return GST_PAD_PROBE_OK;
        },
        free_probe);
}

namespace {

void write_pay(FrameTrace::Probe* p, GstBuffer* b, game::InputTrace& out) {
    // All packets of a frame share its pts, so only the first gets a line: of packets with pts
    // 100, 100, 133 the first and third do. A buffer without a pts equals the initial value and is
    // skipped.
    if (GST_BUFFER_PTS(b) == p->last_pts) return;
    // Set before mapping: if the first packet cannot be mapped the frame has no line, rather than
    // one with a later packet's time.
    p->last_pts = GST_BUFFER_PTS(b);
    GstRTPBuffer rtp = GST_RTP_BUFFER_INIT;
    if (!gst_rtp_buffer_map(b, GST_MAP_READ, &rtp)) return;
    const guint32 ts = gst_rtp_buffer_get_timestamp(&rtp);
    // The one-byte header extensions the packet carries, as <id>:<hex bytes>.
    std::string extensions;
    // One-byte headers leave ids 1 to 14 for extensions. Id 1 with bytes 0a ff and id 3 with byte
    // 07 give "1:0aff,3:07".
    for (guint8 id = 1; id <= 14; ++id) {
        gpointer data = nullptr;
        guint size = 0;
        if (!gst_rtp_buffer_get_extension_onebyte_header(&rtp, id, 0, &data, &size)) continue;
        extensions += (extensions.empty() ? "" : ",") + std::to_string(id) + ":";
        for (guint i = 0; i < size; ++i) {
            char hex[3];
            std::snprintf(hex, sizeof hex, "%02x", static_cast<const guint8*>(data)[i]);
            extensions += hex;
        }
    }
    gst_rtp_buffer_unmap(&rtp);
    char line[256];
    std::snprintf(line, sizeof line, "pay %d %d %lld %u %lld %s\n", p->slot, p->peer, pts_of(b), ts,
                  static_cast<long long>(game::trace_clock_ns()),
                  extensions.empty() ? "-" : extensions.c_str());
    out.write(line);
}

}  // namespace

void FrameTrace::watch_peer(sim::Slot s, int peer_id, GstElement* bin) {
    GstElement* pay = webrtcbin_parts::payloader(bin);
    if (!pay) return;
    gpointer probe = callback_data(Probe{this, sim::index(s), peer_id});
    add_probe(
        pay, "src",
        static_cast<GstPadProbeType>(GST_PAD_PROBE_TYPE_BUFFER | GST_PAD_PROBE_TYPE_BUFFER_LIST),
        probe,
        +[](GstPad*, GstPadProbeInfo* info, gpointer data) {
            auto* p = &from_callback<Probe>(data);
            // Packets may come singly or as a list, so the probe takes both. A list's first packet
            // is enough, as only a frame's first packet is traced.
            if (info->type & GST_PAD_PROBE_TYPE_BUFFER_LIST) {
                GstBufferList* list = GST_PAD_PROBE_INFO_BUFFER_LIST(info);
                if (gst_buffer_list_length(list) > 0)
                    write_pay(p, gst_buffer_list_get(list, 0), p->trace->out_);
            } else {
                write_pay(p, GST_PAD_PROBE_INFO_BUFFER(info), p->trace->out_);
            }
            return GST_PAD_PROBE_OK;
        },
        free_probe);
    // Drops the reference from payloader(); the probe stays on the pad.
    gst_object_unref(pay);
}

}  // namespace kx::media
