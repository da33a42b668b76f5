/*
 * Decodes a gamepad packet from fixed byte offsets, low byte first, after checking its length,
 * kind and pad number.
 */
#include "sim/input_packet.h"

namespace kx::sim {
namespace {

std::uint16_t u16(std::span<const std::uint8_t> b, std::size_t at) {
    return static_cast<std::uint16_t>(b[at] | (b[at + 1] << 8));
}

float axis(std::span<const std::uint8_t> b, std::size_t at) {
    // Reading the 16 bits as signed makes 0x8001 equal -32767, which is exactly -1.0.
    const auto v = static_cast<std::int16_t>(u16(b, at));
    // -32768 never comes from a station; clamp it rather than read it as slightly beyond full.
    return v <= -32767 ? -1.0f : static_cast<float>(v) / 32767.0f;
}

}  // namespace

std::optional<InputPacket> parse_input_packet(std::span<const std::uint8_t> b) {
    // The length is tested first, so b[0] and the fixed offsets below stay within the span.
    if (b.size() != kInputPacketSize || b[0] != kInputPacketKind) return std::nullopt;
    if (b[1] != 1 && b[1] != 2) return std::nullopt;
    InputPacket p;
    p.pad_no = b[1];
    p.seq = u16(b, 2);
    // Each byte is widened before its shift, so a high bit in b[7] does not land in a signed int's
    // sign bit.
    p.time_ms = static_cast<std::uint32_t>(b[4]) | (static_cast<std::uint32_t>(b[5]) << 8) |
                (static_cast<std::uint32_t>(b[6]) << 16) | (static_cast<std::uint32_t>(b[7]) << 24);
    p.pad.lx = axis(b, 8);
    p.pad.ly = axis(b, 10);
    p.pad.rx = axis(b, 12);
    p.pad.ry = axis(b, 14);
    p.pad.lt = axis(b, 16);
    p.pad.rt = axis(b, 18);
    p.pad.buttons = u16(b, 20);
    return p;
}

}  // namespace kx::sim
