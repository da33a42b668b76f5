// A connection's branch on its view: payloader, webrtcbin and the inputs from the view's two
// encodings, as the offer asks for them (payload type, header extensions).
#pragma once

#include <gst/gst.h>

#include "media/connection.h"

namespace kx::media {

// A floating bin: the view's two encodings in (ViewPipeline::kMainInput and kLowInput, each
// behind its valve), one funnel, the payloader and webrtcbin; null when it cannot be made.
GstElement* make_branch(const Connection& connection);

}  // namespace kx::media
