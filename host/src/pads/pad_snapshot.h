#pragma once

#include <cstdint>
#include <string>
#include <vector>

// One connected gamepad at one instant. Field order is the order of the JSON members.
struct PadSnapshot {
    std::uint64_t id = 0;
    std::string name;
    float lx = 0, ly = 0, rx = 0, ry = 0;
    float lt = 0, rt = 0;
    std::uint16_t buttons =
        0;  // bits 0..14 in kButtonBits order (pads/device_snapshot.h); bit 15 clear
    bool start_pressed = false;

    // Member-wise: floats compare numerically (NaN equals nothing, -0 equals +0), names byte
    // for byte. Lists (std::vector) compare by length, then pairwise.
    friend bool operator==(const PadSnapshot&, const PadSnapshot&) = default;
};

using PadList = std::vector<PadSnapshot>;

// Ascending id; stable, although ids are unique within a list anyway.
void sort_by_id(PadList& pads);
