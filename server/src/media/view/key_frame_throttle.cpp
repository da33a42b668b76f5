/*
 * Spaces key frames by the time since the last one; the single waiting_ flag merges deferred
 * requests. It takes no lock, so callers on several threads must hold their own.
 */
#include "media/view/key_frame_throttle.h"

namespace kx::media {

bool KeyFrameThrottle::request(Clock::time_point now) {
    if (!last_ || now - *last_ >= min_gap_) {
        last_ = now;
        waiting_ = false;
        return true;
    }
    waiting_ = true;
    return false;
}

bool KeyFrameThrottle::take_due(Clock::time_point now) {
    if (!waiting_ || (last_ && now - *last_ < min_gap_)) return false;
    last_ = now;
    waiting_ = false;
    return true;
}

void KeyFrameThrottle::made(Clock::time_point now) {
    last_ = now;
    waiting_ = false;
}

}  // namespace kx::media
