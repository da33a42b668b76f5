// The playout-delay header extension as a GStreamer RTP header extension, so that a payloader
// writes it into every packet it makes (GStreamer has none of its own for it).
#pragma once

#include <gst/rtp/gstrtphdrext.h>

namespace kx::media {

// A new extension with `id`, writing a minimum and maximum delay of 0; the caller owns it.
GstRTPHeaderExtension* new_playout_delay_extension(guint id);

// Makes the RTP payloader `pay` write the extension into every packet once its output caps map
// the extension's URI to an id (extmap-<id>), which is also what puts it in the answer.
void write_playout_delay(GstElement* pay);

}  // namespace kx::media
