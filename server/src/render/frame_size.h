// The size of every station view's frame: the renderer draws it and the media side encodes it.
#pragma once

namespace kx::render {

inline constexpr int kFrameWidth = 1280;
inline constexpr int kFrameHeight = 720;

}  // namespace kx::render
