/*
 * Takes the first channel of each known label; repeats and unknown labels share one count of
 * refusals.
 */
#include "media/channel_gate.h"

namespace kx::media {

ChannelGate::Verdict ChannelGate::admit(std::string_view label) {
    std::lock_guard lock(mutex_);
    bool* seen = label == "input" ? &input_ : label == "events" ? &events_ : nullptr;
    if (seen && !*seen) {
        *seen = true;
        return Verdict::Take;
    }
    // Refusals one to four return Refuse, the fifth End.
    return ++refused_ > kRefusedLimit ? Verdict::End : Verdict::Refuse;
}

}  // namespace kx::media
