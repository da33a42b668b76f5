// Drawn frames as the encoder takes them: BGRx converted to I420 in BT.601 studio range, the
// colours a VP8 decoder assumes when none are signalled.
#pragma once

namespace kx::render {

struct I420Planes {
    unsigned char* y;
    int y_stride;
    unsigned char* u;
    int u_stride;
    unsigned char* v;
    int v_stride;
};

// Converts a `width` x `height` BGRx picture (rows of `stride` bytes); false if it cannot.
bool to_i420(const unsigned char* bgrx, int stride, int width, int height, const I420Planes& out);

// Scales a `width` x `height` I420 picture to `out_width` x `out_height`, each output pixel the
// mean of the block it covers (at half size, of four); false if it cannot.
bool scale_i420(const I420Planes& in, int width, int height, const I420Planes& out, int out_width,
                int out_height);

}  // namespace kx::render
