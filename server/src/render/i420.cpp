#include "render/i420.h"

#include <libyuv/convert.h>
#include <libyuv/scale.h>

namespace kx::render {

// libyuv's "ARGB" is B, G, R, A in memory: cairo's RGB24 layout on little-endian machines.
bool to_i420(const unsigned char* bgrx, int stride, int width, int height, const I420Planes& out) {
    return libyuv::ARGBToI420(bgrx, stride, out.y, out.y_stride, out.u, out.u_stride, out.v,
                              out.v_stride, width, height) == 0;
}

bool scale_i420(const I420Planes& in, int width, int height, const I420Planes& out, int out_width,
                int out_height) {
    return libyuv::I420Scale(in.y, in.y_stride, in.u, in.u_stride, in.v, in.v_stride, width, height,
                             out.y, out.y_stride, out.u, out.u_stride, out.v, out.v_stride,
                             out_width, out_height, libyuv::kFilterBox) == 0;
}

}  // namespace kx::render
