// Draws one station's view of the field: the field seen from that station's alliance wall (its
// wall at the bottom, its robot marked) with the match overlay. Frames are 32-bit BGRx, the
// layout cairo's RGB24 has in memory on little-endian machines.
#pragma once

#include <cairo.h>

#include <memory>
#include <string>
#include <unordered_map>

#include "render/frame_size.h"
#include "sim/world.h"

namespace kx::render {

// What the overlay shows besides the field.
struct Overlay {
    std::string phase;      // e.g. "AUTO", "TELEOP"
    long time_left_ms = 0;  // of the current period; shown when phase has a clock
    bool clock = false;
    bool demo = false;
};

class FieldRenderer {
public:
    explicit FieldRenderer(sim::Slot viewer);
    ~FieldRenderer();
    FieldRenderer(const FieldRenderer&) = delete;
    FieldRenderer& operator=(const FieldRenderer&) = delete;

    // Draws into `data` (kFrameHeight rows of `stride` bytes).
    void draw(const sim::World& world, const Overlay& overlay, unsigned char* data, int stride);

private:
    void draw_field(cairo_t* cr) const;
    void draw_flower(cairo_t* cr, const sim::World& world) const;
    void draw_dynamic(cairo_t* cr, const sim::World& world) const;
    void draw_overlay(cairo_t* cr, const sim::World& world, const Overlay& overlay) const;

    // What the panels and the top bar show; they are redrawn only when this changes.
    static std::string panel_key(const sim::World& world, const Overlay& overlay);

    sim::Slot viewer_;
    cairo_surface_t* background_ = nullptr;  // the static field, drawn once
    cairo_surface_t* panels_ = nullptr;      // background plus the overlay of `panels_for_`
    std::string panels_for_;
    // Which panels each frame buffer drawn into last held: a reused buffer with the same
    // panels only needs the field area restored.
    std::unordered_map<const unsigned char*, std::string> buffer_panels_;
};

}  // namespace kx::render
