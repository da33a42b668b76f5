// Writes one station view as a PNG, to look at the drawing without a browser:
//   kx-render-frame OUT.png [SLOT] [SECONDS_OF_DEMO]
#include <cairo.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "render/field_renderer.h"

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: kx-render-frame OUT.png [Red1|Red2|Blue1|Blue2] [seconds]\n");
        return 2;
    }
    const auto slot = kx::sim::slot_from_name(argc > 2 ? argv[2] : "Red1");
    if (!slot) {
        std::fprintf(stderr, "unknown station\n");
        return 2;
    }
    // Text that atof cannot parse gives 0, so the loop below runs no steps; the steps after
    // EndgameUnlocked still run.
    const double seconds = argc > 3 ? std::atof(argv[3]) : 12.0;
    kx::sim::World w;
    w.set_demo(true);
    for (const char* cue : {"Staged", "CountdownStart", "AutoStart", "AutoEnd", "TeleopStart"})
        w.apply_cue(cue);
    w.enter_daziza(kx::sim::Slot::Blue1);
    // A second of demo is 120 steps, so the default 12.0 runs 1,440 of them. The 240 after the
    // endgame cue add two more seconds before the picture is drawn.
    for (int i = 0; i < static_cast<int>(seconds * 120); ++i) w.step({});
    w.apply_cue("EndgameUnlocked");
    for (int i = 0; i < 240; ++i) w.step({});

    kx::render::FieldRenderer view(*slot);
    cairo_surface_t* s = cairo_image_surface_create(CAIRO_FORMAT_RGB24, kx::render::kFrameWidth,
                                                    kx::render::kFrameHeight);
    view.draw(w, {"TELEOP", 27'400, true, true}, cairo_image_surface_get_data(s),
              cairo_image_surface_get_stride(s));
    // draw() wrote straight into the pixel memory, so cairo has to be told of the change before it
    // reads the surface for the PNG.
    cairo_surface_mark_dirty(s);
    const bool ok = cairo_surface_write_to_png(s, argv[1]) == CAIRO_STATUS_SUCCESS;
    cairo_surface_destroy(s);
    return ok ? 0 : 1;
}
