// The 22-byte gamepad packet a station sends on its `input` channel, and how to read it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

namespace kx::sim {

inline constexpr std::size_t kInputPacketSize = 22;
inline constexpr std::uint8_t kInputPacketKind = 0xB2;

// Button bits of `buttons`, as the station packs them.
enum Button : std::uint16_t {
    kSouth = 1u << 0,
    kEast = 1u << 1,
    kWest = 1u << 2,
    kNorth = 1u << 3,
    kLeftBumper = 1u << 4,
    kRightBumper = 1u << 5,
    kBack = 1u << 6,
    kStart = 1u << 7,
    kHome = 1u << 8,
    kLeftStick = 1u << 9,
    kRightStick = 1u << 10,
    kDpadUp = 1u << 11,
    kDpadDown = 1u << 12,
    kDpadLeft = 1u << 13,
    kDpadRight = 1u << 14,
};

// One gamepad's state, axes as fractions of full travel (sticks -1..1, up positive; triggers 0..1
// in practice, though the wire allows -1..1).
struct PadState {
    float lx = 0, ly = 0, rx = 0, ry = 0, lt = 0, rt = 0;
    std::uint16_t buttons = 0;

    bool pressed(Button b) const { return (buttons & b) != 0; }
    bool operator==(const PadState&) const = default;
};

struct InputPacket {
    std::uint8_t pad_no = 0;  // 1 = gamepad1 (drives), 2 = gamepad2 (mechanism)
    std::uint16_t seq = 0;
    std::uint32_t time_ms = 0;
    PadState pad;
};

// Returns the packet, or nothing when the bytes are not exactly one valid packet
// (wrong length, wrong kind, pad number other than 1 or 2).
std::optional<InputPacket> parse_input_packet(std::span<const std::uint8_t> bytes);

// The station's 16-bit counter wraps; `a` is newer than `b` when it lies less than half the
// counter range ahead of it.
constexpr bool seq_newer(std::uint16_t a, std::uint16_t b) {
    return static_cast<std::int16_t>(static_cast<std::uint16_t>(a - b)) > 0;
}

}  // namespace kx::sim
