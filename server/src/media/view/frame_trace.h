// Where each drawn frame is on its way out, written to the input trace so that a benchmark can
// follow one input from its arrival to the packets that carry its picture. Lines, all stamped
// with trace_clock_ns() and tied together by the frame's buffer timestamp (pts):
//   frame <slot> <pts> <tick> <draw start> <draw end> <converted> <encoder in> <input seq> <early>
//   enc <slot> <pts> <encoder out> <bytes>
//   pay <slot> <peer> <pts> <rtp timestamp> <first packet out> <header extensions or ->
// where <input seq> is the station's latest input the drawn world showed (see GameLoop), <early>
// is 1 for a frame drawn ahead of the view's regular beat because its driver asked, and the
// header extensions of the frame's first packet are <id>:<hex bytes>, comma-separated.
#pragma once

#include <gst/gst.h>

#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>

#include "game/input_trace.h"
#include "sim/field.h"

namespace kx::media {

class ViewPipeline;

struct DrawStamps {
    std::int64_t tick = 0;  // when the frame was due
    std::int64_t draw_start = 0;
    std::int64_t draw_end = 0;
    std::uint16_t input_seq = 0;
    bool early = false;
};

// Threads: push_hook(), watch_view() and watch_peer() on the loop thread, the hook on the frame
// thread, drawn() on the frame thread, and
// its probes on the views' and connections' streaming threads; all that they share is guarded
// by one mutex.
class FrameTrace {
public:
    explicit FrameTrace(game::InputTrace& out) : out_(out) {}
    FrameTrace(const FrameTrace&) = delete;
    FrameTrace& operator=(const FrameTrace&) = delete;

    // What a new view of `s` calls as it pushes each frame (its ViewPipeline's on_push).
    std::function<void(GstBuffer*)> push_hook(sim::Slot s);
    // Follows the frames of a new view through its encoder; the trace outlives every view.
    void watch_view(sim::Slot s, ViewPipeline& view);
    // Follows a connection's packets: `bin` holds its payloader.
    void watch_peer(sim::Slot s, int peer_id, GstElement* bin);
    // The frame thread drew the frame it pushes next into the view of `s`.
    void drawn(sim::Slot s, const DrawStamps& d);

    struct Probe;  // what one pad probe holds

private:
    struct Pending {
        int slot;
        DrawStamps draw;
        std::int64_t converted;
    };
    game::InputTrace& out_;
    std::mutex mutex_;
    std::array<DrawStamps, 4> drawn_{};
    std::map<GstBuffer*, Pending> pending_;  // pushed, not yet at the encoder
};

}  // namespace kx::media
