#include "sim/input_latch.h"

namespace kx::sim {

bool InputLatch::take(const InputPacket& p, double now_ms) {
    if (p.pad_no < 1 || p.pad_no > 2) return false;
    Slot& s = pads_[p.pad_no - 1];
    // After the watchdog fired the old counter means nothing any more: a station that reloaded
    // starts again from 0.
    const bool stale = !s.valid || now_ms - s.at_ms > kInputWatchdogMs;
    if (!stale && !seq_newer(p.seq, s.seq)) return false;
    s.state = p.pad;
    s.seq = p.seq;
    s.at_ms = now_ms;
    s.valid = true;
    return true;
}

PadState InputLatch::pad(int pad_no, double now_ms) const {
    if (pad_no < 1 || pad_no > 2) return {};
    const Slot& s = pads_[pad_no - 1];
    if (!s.valid || now_ms - s.at_ms > kInputWatchdogMs) return {};
    return s.state;
}

void InputLatch::clear() { pads_ = {}; }

}  // namespace kx::sim
