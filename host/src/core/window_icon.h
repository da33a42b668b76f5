#pragma once

#include <span>

// The 32 x 32 window icon: RGBA, 8 bits per channel, rows top to bottom (4,096 bytes).
inline constexpr int kWindowIconSide = 32;
std::span<const unsigned char> window_icon_rgba();
