#include "render/i420.h"

#include <libyuv/convert.h>

namespace kx::render {

// libyuv's "ARGB" is B, G, R, A in memory: cairo's RGB24 layout on little-endian machines.
bool to_i420(const unsigned char* bgrx, int stride, int width, int height, const I420Planes& out) {
    return libyuv::ARGBToI420(bgrx, stride, out.y, out.y_stride, out.u, out.u_stride, out.v,
                              out.v_stride, width, height) == 0;
}

}  // namespace kx::render
