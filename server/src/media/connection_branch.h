// A connection's branch on its view: payloader, webrtcbin and the inputs from the view's two
// encodings, as the offer asks for them (payload type, header extensions).
#pragma once

#include <gst/gst.h>

#include "media/connection.h"

namespace kx::media {

// A floating bin, with the sink pads of add_encoding_inputs(); null when it cannot be made.
GstElement* make_branch(const Connection& connection);

}  // namespace kx::media
