// The playout-delay header extension as a GStreamer RTP header extension, so that a payloader
// writes it into every packet it makes (GStreamer has none of its own for it).
#pragma once

#include <gst/rtp/gstrtphdrext.h>

#include <atomic>
#include <memory>

namespace kx::media {

// The delay to write, in ms (minimum and maximum alike), changed by the link while it plays.
using PlayoutDelayMs = std::shared_ptr<std::atomic<int>>;

// A new extension with `id`, writing the delay `delay` holds at each packet; the caller owns it.
GstRTPHeaderExtension* new_playout_delay_extension(guint id, PlayoutDelayMs delay);

// Makes the RTP payloader `pay` write the extension into every packet once its output caps map
// the extension's URI to an id (extmap-<id>), which is also what puts it in the answer.
void write_playout_delay(GstElement* pay, PlayoutDelayMs delay);

}  // namespace kx::media
