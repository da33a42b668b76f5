/*
 * Paints a match view with cairo in three layers, from the slowest changing to the fastest. The
 * constructor draws the fixed field once; draw() copies it into a second picture and adds the
 * flower and the overlay whenever the text key built from their contents changes. Each frame then
 * copies that picture into the caller's buffer, in full or just around the field, and draws petals
 * and robots on top. The key ties the layers together: whatever the second picture shows must be
 * part of it, or the screen goes stale.
 */
#include "render/field_renderer.h"

#include <cmath>
#include <cstdio>
#include <cstring>
#include <numbers>

namespace kx::render {
namespace {

using sim::Alliance;
using sim::Slot;

constexpr double kScale = 176.0;  // pixels per metre
constexpr double kCx = kFrameWidth / 2.0;
// Puts the field's upper edge at y = 72, which leaves 12 pixels under the 60-pixel top bar.
constexpr double kCy = 72 + sim::kFieldHalf * kScale;  // field below the top bar

struct Rgb {
    double r, g, b;
};
constexpr Rgb kRed{0.86, 0.18, 0.20};
constexpr Rgb kBlue{0.16, 0.42, 0.90};
constexpr Rgb kRedDark{0.45, 0.08, 0.10};
constexpr Rgb kBlueDark{0.07, 0.20, 0.48};
constexpr Rgb kPetal{1.0, 0.78, 0.22};
constexpr Rgb kMark{1.0, 1.0, 0.35};  // the own-robot mark: brighter than any petal

Rgb colour(Alliance a) { return a == Alliance::Red ? kRed : kBlue; }
Rgb dark(Alliance a) { return a == Alliance::Red ? kRedDark : kBlueDark; }
void set(cairo_t* cr, Rgb c, double alpha = 1.0) {
    cairo_set_source_rgba(cr, c.r, c.g, c.b, alpha);
}

void font(cairo_t* cr, double size, bool bold = true) {
    cairo_select_font_face(cr, "DejaVu Sans", CAIRO_FONT_SLANT_NORMAL,
                           bold ? CAIRO_FONT_WEIGHT_BOLD : CAIRO_FONT_WEIGHT_NORMAL);
    cairo_set_font_size(cr, size);
}

// Text with its centre (align 0.5), left (0) or right (1) edge at x, baseline at y.
void text(cairo_t* cr, const std::string& s, double x, double y, double align = 0.5) {
    // Alignment uses the advance, not the inked width, so spaces at the ends count. With an
    // advance of 40 and align 0.5, text at x = 100 starts at 80.
    cairo_text_extents_t e;
    cairo_text_extents(cr, s.c_str(), &e);
    cairo_move_to(cr, x - e.x_advance * align, y);
    cairo_show_text(cr, s.c_str());
}

// Only builds the path; the caller fills or strokes it. The new sub-path keeps cairo from drawing
// a line from an earlier current point to the first arc, and cairo itself joins the four corner
// arcs with straight edges.
void rounded(cairo_t* cr, double x, double y, double w, double h, double r) {
    cairo_new_sub_path(cr);
    cairo_arc(cr, x + w - r, y + r, r, -std::numbers::pi / 2, 0);
    cairo_arc(cr, x + w - r, y + h - r, r, 0, std::numbers::pi / 2);
    cairo_arc(cr, x + r, y + h - r, r, std::numbers::pi / 2, std::numbers::pi);
    cairo_arc(cr, x + r, y + r, r, std::numbers::pi, 3 * std::numbers::pi / 2);
    cairo_close_path(cr);
}

// Takes the first and last characters, so the slot's name must not be empty.
std::string short_name(Slot s) {
    const std::string n(sim::slot_name(s));
    return std::string(1, n[0]) + n.back();  // "R1", "B2"
}

// Rounds up to whole seconds, so 0:00 appears only once the time is used up: 1 ms gives 0:01 and
// 60,500 ms gives 1:01. Negative times count as zero.
std::string clock_text(long ms) {
    const long s = (std::max(0L, ms) + 999) / 1000;
    char buf[32];
    std::snprintf(buf, sizeof buf, "%ld:%02ld", s / 60, s % 60);
    return buf;
}

}  // namespace

// The viewer is set before the body runs because draw_field() needs it to choose which way round
// the field lies.
FieldRenderer::FieldRenderer(Slot viewer) : viewer_(viewer) {
    background_ = cairo_image_surface_create(CAIRO_FORMAT_RGB24, kFrameWidth, kFrameHeight);
    cairo_t* cr = cairo_create(background_);
    draw_field(cr);
    cairo_destroy(cr);
    cairo_surface_flush(background_);
}

FieldRenderer::~FieldRenderer() {
    cairo_surface_destroy(background_);
    // This surface is first created in draw(), so it is still null if nothing was ever drawn.
    if (panels_) cairo_surface_destroy(panels_);
}

// Joins the values that draw_flower() and draw_overlay() read from the world and the overlay. A
// new item shown by either of them must be added here too. Times go in as displayed, not in full
// precision: 60,500 ms and 61,000 ms both give 1:01, so the panels are not redrawn between them.
std::string FieldRenderer::panel_key(const sim::World& w, const Overlay& o) {
    std::string k = o.phase;
    k += o.clock ? clock_text(o.time_left_ms) : "-";
    k += o.demo ? 'D' : '.';
    for (Alliance a : {Alliance::Red, Alliance::Blue}) {
        const sim::DazizaCounts d = w.daziza(a);
        char buf[96];
        // The remaining time is rounded up just as draw_overlay() prints it, so the key changes
        // exactly when the printed number does.
        std::snprintf(buf, sizeof buf, "|%d,%d,%d,%d,%.0f,%d", w.score(a), d.allowed, d.left,
                      w.daziza_active(a) ? 1 : 0, std::ceil(w.daziza_time_left(a)),
                      w.human_player_queue(a));
        k += buf;
    }
    for (Slot s : sim::kSlots) {
        const sim::Robot& r = w.robot(s);
        // One character per robot, a digit as long as the count stays below ten.
        k += static_cast<char>('0' + r.held);
        k += r.scripted ? 's' : 'd';
    }
    k += std::to_string(w.flower_owner()) + (w.flower_unlocked() ? "u" : "l");
    return k;
}

// Field coordinates to this station's screen: its own wall at the bottom. Set on a context so
// everything after is drawn in metres.
static void field_transform(cairo_t* cr, Alliance viewer) {
    cairo_translate(cr, kCx, kCy);
    // Cairo's y axis points down and the field's points up, hence the minus sign. With f = 1 the
    // field point (1, 0.5) lands 176 pixels right of the centre and 88 above it; with f = -1 it
    // lands 176 left and 88 below, which is a half turn and not a mirror image.
    const double f = sim::facing(viewer);
    cairo_scale(cr, kScale * f, -kScale * f);
}

// Works in metres between the save and the restore, and in pixels before and after them.
void FieldRenderer::draw_field(cairo_t* cr) const {
    const Alliance own = sim::alliance_of(viewer_);
    // Backdrop: a dark arena with a soft gradient.
    cairo_pattern_t* g = cairo_pattern_create_linear(0, 0, 0, kFrameHeight);
    cairo_pattern_add_color_stop_rgb(g, 0, 0.09, 0.10, 0.13);
    cairo_pattern_add_color_stop_rgb(g, 1, 0.04, 0.05, 0.07);
    cairo_set_source(cr, g);
    cairo_paint(cr);
    // The context holds its own reference to the pattern, so this gives up only the one from the
    // create call.
    cairo_pattern_destroy(g);

    cairo_save(cr);
    field_transform(cr, own);
    const double h = sim::kFieldHalf;
    // The length of one pixel in metres. Line widths are scaled along with everything else, so a
    // two-pixel line has to be given as 2 * px.
    const double px = 1.0 / kScale;
    // Foam tiles, six by six, in two greys.
    const double tile = 2 * h / 6;
    for (int i = 0; i < 6; ++i) {
        for (int j = 0; j < 6; ++j) {
            const double v = (i + j) % 2 ? 0.25 : 0.22;
            cairo_set_source_rgb(cr, v, v, v + 0.02);
            cairo_rectangle(cr, -h + i * tile, -h + j * tile, tile, tile);
            cairo_fill(cr);
        }
    }
    cairo_set_source_rgba(cr, 0, 0, 0, 0.35);
    cairo_set_line_width(cr, 2 * px);
    // Runs from 1 to 5 to draw only the seams between tiles; the outer edge is covered by the
    // rails below. The lines form one path, so a single stroke draws them and the translucent
    // black does not darken twice where they cross.
    for (int i = 1; i < 6; ++i) {
        cairo_move_to(cr, -h + i * tile, -h);
        cairo_line_to(cr, -h + i * tile, h);
        cairo_move_to(cr, -h, -h + i * tile);
        cairo_line_to(cr, h, -h + i * tile);
    }
    cairo_stroke(cr);

    // Goals: a half disc against each alliance's side wall.
    for (Alliance a : {Alliance::Red, Alliance::Blue}) {
        const sim::Vec gp = sim::goal_point(a);
        // Red's arc runs from 90 to 270 degrees and bulges towards negative x; blue's runs from
        // -90 to 90 and bulges towards positive x. Starting the path at the goal point and closing
        // it gives the flat side.
        const double start = a == Alliance::Red ? std::numbers::pi / 2 : -std::numbers::pi / 2;
        cairo_move_to(cr, gp.x, gp.y);
        cairo_arc(cr, gp.x, gp.y, sim::kGoalRadius, start, start + std::numbers::pi);
        cairo_close_path(cr);
        set(cr, colour(a), 0.28);
        cairo_fill_preserve(cr);
        set(cr, colour(a), 0.9);
        cairo_set_line_width(cr, 3 * px);
        cairo_stroke(cr);
        // The basket itself.
        cairo_arc(cr, gp.x, gp.y, 0.2, start, start + std::numbers::pi);
        set(cr, dark(a));
        cairo_fill(cr);
    }
    // Human-player chutes.
    for (Alliance a : {Alliance::Red, Alliance::Blue}) {
        const sim::Vec c = sim::chute_point(a);
        const double f = sim::facing(a);
        // The height carries the sign of f so that the chute reaches into the field from either
        // wall: with f = 1 it spans -h to -h + 0.14, with f = -1 it spans h to h - 0.14.
        cairo_rectangle(cr, c.x - 0.16, -h * f, 0.32, 0.14 * f);
        set(cr, dark(a));
        cairo_fill(cr);
        cairo_arc(cr, c.x, c.y, 0.1, 0, 2 * std::numbers::pi);
        set(cr, colour(a), 0.5);
        cairo_set_line_width(cr, 2 * px);
        cairo_stroke(cr);
    }
    // Alliance walls: thick coloured bars on the two driver sides, white rails elsewhere.
    cairo_set_line_width(cr, 8 * px);
    cairo_set_source_rgb(cr, 0.85, 0.86, 0.88);
    cairo_rectangle(cr, -h, -h, 2 * h, 2 * h);
    cairo_stroke(cr);
    // Drawn after the white rails, since these wider bars have to cover them on the two driver
    // sides.
    for (Alliance a : {Alliance::Red, Alliance::Blue}) {
        const double y = -h * sim::facing(a);
        set(cr, colour(a));
        cairo_set_line_width(cr, 14 * px);
        cairo_move_to(cr, -h, y);
        cairo_line_to(cr, h, y);
        cairo_stroke(cr);
    }
    // Drops the field transform; the panels and the top bar are placed in pixels.
    cairo_restore(cr);

    // Side panels behind the live text.
    for (int side = 0; side < 2; ++side) {
        // The left panel belongs to the viewer's own alliance, whichever colour that is.
        // draw_overlay() uses the same order, offsets and width for the live text, so a change to
        // the layout has to be made in both places.
        const Alliance a =
            side == 0 ? own : (own == Alliance::Red ? Alliance::Blue : Alliance::Red);
        const double x = side == 0 ? 24 : kFrameWidth - 24 - 260;
        rounded(cr, x, 96, 260, 580, 14);
        set(cr, dark(a), 0.55);
        cairo_fill_preserve(cr);
        set(cr, colour(a), 0.8);
        cairo_set_line_width(cr, 2);
        cairo_stroke(cr);
        font(cr, 18);
        cairo_set_source_rgb(cr, 1, 1, 1);
        text(cr,
             side == 0 ? std::string(sim::alliance_name(a)) + " (you)"
                       : std::string(sim::alliance_name(a)),
             x + 130, 128);
    }
    // Top bar.
    cairo_rectangle(cr, 0, 0, kFrameWidth, 60);
    cairo_set_source_rgba(cr, 0, 0, 0, 0.6);
    cairo_fill(cr);
}

// Drawn into the cached panels and not on every frame, so it may depend only on state that
// panel_key() includes.
void FieldRenderer::draw_flower(cairo_t* cr, const sim::World& w) const {
    cairo_save(cr);
    field_transform(cr, sim::alliance_of(viewer_));
    const double px = 1.0 / kScale;
    // The FLOWER: locked grey, unlocked gold, owned in the owner's colour.
    const int owner = w.flower_owner();
    // Six discs, 60 degrees apart, with their centres 0.2 m from the middle. A negative owner
    // means that nobody owns the flower; ownership is tested first and so takes precedence over
    // the unlocked colour.
    for (int k = 0; k < 6; ++k) {
        const double a = k * std::numbers::pi / 3;
        cairo_arc(cr, std::cos(a) * 0.2, std::sin(a) * 0.2, 0.14, 0, 2 * std::numbers::pi);
        if (owner >= 0)
            set(cr, colour(static_cast<Alliance>(owner)), 0.55);
        else if (w.flower_unlocked())
            set(cr, kPetal, 0.5);
        else
            cairo_set_source_rgba(cr, 0.6, 0.6, 0.6, 0.25);
        cairo_fill(cr);
    }
    cairo_arc(cr, 0, 0, sim::kFlowerRadius, 0, 2 * std::numbers::pi);
    cairo_set_line_width(cr, 3 * px);
    if (w.flower_unlocked())
        set(cr, kPetal, 0.9);
    else
        cairo_set_source_rgba(cr, 0.7, 0.7, 0.7, 0.4);
    cairo_stroke(cr);

    cairo_restore(cr);
}

// Runs on every frame, directly on the caller's buffer. What it draws has to stay inside the area
// that draw() restores, or it would leave trails in a reused buffer.
void FieldRenderer::draw_dynamic(cairo_t* cr, const sim::World& w) const {
    const Alliance own = sim::alliance_of(viewer_);
    // Coarser curves and the quick rasteriser: these shapes move every frame.
    cairo_set_tolerance(cr, 0.5);
    // The tolerance set above is in pixels, so the metre scale applied next does not alter it.
    cairo_set_antialias(cr, CAIRO_ANTIALIAS_FAST);
    cairo_save(cr);
    field_transform(cr, own);
    const double px = 1.0 / kScale;

    // Petals on the field.
    for (const sim::Petal& p : w.petals()) {
        // Petals that are elsewhere have no disc here; those in a robot are drawn from its held
        // count.
        if (p.where != sim::Petal::Where::Field) continue;
        cairo_arc(cr, p.pos.x, p.pos.y, sim::kPetalRadius, 0, 2 * std::numbers::pi);
        set(cr, kPetal);
        cairo_fill_preserve(cr);
        cairo_set_source_rgb(cr, 0.55, 0.35, 0.05);
        cairo_set_line_width(cr, 2 * px);
        cairo_stroke(cr);
        cairo_arc(cr, p.pos.x, p.pos.y, sim::kPetalRadius * 0.35, 0, 2 * std::numbers::pi);
        cairo_set_source_rgb(cr, 0.85, 0.45, 0.1);
        cairo_fill(cr);
    }

    // Robots.
    for (Slot s : sim::kSlots) {
        const sim::Robot& r = w.robot(s);
        const Alliance a = sim::alliance_of(s);
        const double half = sim::kRobotHalf;
        // Each robot gets its own save and restore, so that its position and rotation do not carry
        // over to the next one.
        cairo_save(cr);
        cairo_translate(cr, r.pose.x, r.pose.y);
        if (s == viewer_) {
            // Comes before the body, which then covers the middle of the disc. The corners of the
            // square lie about 1.41 half-widths from the centre, so a radius of 1.75 keeps the
            // ring clear of them at every heading.
            cairo_arc(cr, 0, 0, half * 1.75, 0, 2 * std::numbers::pi);
            set(cr, kMark, 0.18);
            cairo_fill_preserve(cr);
            set(cr, kMark, 0.95);
            cairo_set_line_width(cr, 4 * px);
            cairo_stroke(cr);
        }
        // From here on, positive x is the robot's front, which is why the intake sits at x near
        // +half.
        cairo_rotate(cr, r.pose.heading);
        cairo_rectangle(cr, -half, -half, 2 * half, 2 * half);
        set(cr, w.daziza_active(a) ? kPetal : colour(a));
        cairo_fill_preserve(cr);
        set(cr, dark(a));
        cairo_set_line_width(cr, 4 * px);
        cairo_stroke(cr);
        // Wheels.
        cairo_set_source_rgb(cr, 0.1, 0.1, 0.1);
        // Both loops take the values -1 and 1, which gives four wheels in one path. Each reaches
        // 0.005 m past the robot's side: the centre is 0.02 inside it and half the wheel's
        // thickness is 0.025.
        for (int i = -1; i <= 1; i += 2)
            for (int j = -1; j <= 1; j += 2)
                cairo_rectangle(cr, i * half * 0.62 - 0.05, j * (half - 0.02) - 0.025, 0.1, 0.05);
        cairo_fill(cr);
        // Intake on the front face: bright while running.
        cairo_rectangle(cr, half - 0.05, -half * 0.8, 0.07, half * 1.6);
        // The bar runs from 0.05 m inside the front edge to 0.02 m beyond it, so it shows on top
        // of the outline.
        if (r.intake)
            cairo_set_source_rgb(cr, 0.3, 1.0, 0.45);
        else
            cairo_set_source_rgb(cr, 0.85, 0.85, 0.85);
        cairo_fill(cr);
        // Held petals in the hopper.
        for (int i = 0; i < r.held; ++i) {
            // Subtracting 1 centres a load of three: they sit at -0.11, 0 and 0.11 across the
            // robot. A single petal is therefore off centre.
            cairo_arc(cr, -0.08, (i - 1) * 0.11, 0.045, 0, 2 * std::numbers::pi);
            set(cr, kPetal);
            cairo_fill(cr);
        }
        cairo_restore(cr);
    }
    // The labels need pixel coordinates: under the field transform the text would come out flipped
    // and hugely enlarged.
    cairo_restore(cr);

    // Robot labels upright on screen.
    font(cr, 17);
    for (Slot s : sim::kSlots) {
        const sim::Robot& r = w.robot(s);
        const double f = sim::facing(own);
        // The same mapping as field_transform(), worked out by hand for one point; the two must
        // agree or labels drift off their robots.
        const double x = kCx + r.pose.x * kScale * f, y = kCy - r.pose.y * kScale * f;
        const std::string label = s == viewer_ ? "YOU" : short_name(s);
        // A dark copy, one pixel to the right and below, keeps the white label readable on light
        // bodies.
        cairo_set_source_rgba(cr, 0, 0, 0, 0.6);
        text(cr, label, x + 1, y + 7);
        cairo_set_source_rgb(cr, 1, 1, 1);
        text(cr, label, x, y + 6);
    }
}

// Works in pixels throughout, on top of the bar and panel boxes that draw_field() left in the
// background.
void FieldRenderer::draw_overlay(cairo_t* cr, const sim::World& w, const Overlay& o) const {
    const Alliance own = sim::alliance_of(viewer_);
    const Alliance other = own == Alliance::Red ? Alliance::Blue : Alliance::Red;

    // Top bar: own score left, phase and clock centre, other score right.
    font(cr, 34);
    set(cr, colour(own));
    text(cr, std::to_string(w.score(own)), 154, 44);
    set(cr, colour(other));
    text(cr, std::to_string(w.score(other)), kFrameWidth - 154, 44);
    font(cr, 15, false);
    cairo_set_source_rgb(cr, 0.8, 0.8, 0.8);
    text(cr,
         std::string(sim::alliance_name(own)).append(" \u00b7 ").append(sim::slot_name(viewer_)),
         24, 36, 0);
    text(cr, std::string(sim::alliance_name(other)), kFrameWidth - 24, 36, 1);

    font(cr, 30);
    cairo_set_source_rgb(cr, 1, 1, 1);
    std::string centre = o.phase;
    if (o.clock) centre += "  " + clock_text(o.time_left_ms);
    text(cr, centre, kCx, 42);
    if (o.demo) {
        font(cr, 13);
        set(cr, kPetal);
        text(cr, "DEMO", kCx + 230, 40);
    }

    // Side panels: each alliance's robots, DAZIZA and human player.
    for (int side = 0; side < 2; ++side) {
        const Alliance a = side == 0 ? own : other;
        const double x = side == 0 ? 24 : kFrameWidth - 24 - 260;
        // A running position down the panel: the score's baseline is at 210, the first robot's row
        // at 264 and the next at 330. The later sections follow from wherever the robots end.
        double y = 180;
        font(cr, 64);
        set(cr, colour(a));
        text(cr, std::to_string(w.score(a)), x + 130, y + 30);
        y += 84;
        for (Slot s : sim::kSlots) {
            if (sim::alliance_of(s) != a) continue;
            const sim::Robot& r = w.robot(s);
            font(cr, 18);
            if (s == viewer_)
                set(cr, kMark);
            else
                cairo_set_source_rgb(cr, 1, 1, 1);
            text(cr, std::string(sim::slot_name(s)), x + 20, y, 0);
            font(cr, 15, false);
            cairo_set_source_rgb(cr, 0.85, 0.85, 0.85);
            text(cr, r.scripted ? "script" : "driver", x + 240, y, 1);
            // Draws a place for each petal the robot can hold, 26 pixels apart, and fills as many
            // from the left as it has; with two held, the third stays faint.
            for (int i = 0; i < sim::kRobotCapacity; ++i) {
                cairo_arc(cr, x + 30 + i * 26, y + 22, 9, 0, 2 * std::numbers::pi);
                if (i < r.held)
                    set(cr, kPetal);
                else
                    cairo_set_source_rgba(cr, 1, 1, 1, 0.15);
                cairo_fill(cr);
            }
            y += 66;
        }
        const sim::DazizaCounts d = w.daziza(a);
        font(cr, 17);
        cairo_set_source_rgb(cr, 1, 1, 1);
        text(cr, "DAZIZA", x + 20, y + 10, 0);
        // The first d.left boxes are gold and the others faint, so they go out from the right as
        // the count falls.
        for (int i = 0; i < sim::kDazizaPerAlliance; ++i) {
            rounded(cr, x + 130 + i * 30, y - 6, 22, 22, 5);
            if (i < d.left)
                set(cr, kPetal);
            else
                cairo_set_source_rgba(cr, 1, 1, 1, 0.15);
            cairo_fill(cr);
        }
        if (w.daziza_active(a)) {
            font(cr, 15);
            set(cr, kPetal);
            char buf[48];
            // Rounded up, so 3.2 seconds left reads as 4 s and the display does not reach 0 while
            // time remains.
            std::snprintf(buf, sizeof buf, "ACTIVE  %.0f s", std::ceil(w.daziza_time_left(a)));
            text(cr, buf, x + 20, y + 40, 0);
        }
        // Moves on by the same amount whether or not the ACTIVE line was drawn, so the lines below
        // do not jump when it comes and goes.
        y += 80;
        font(cr, 15, false);
        cairo_set_source_rgb(cr, 0.85, 0.85, 0.85);
        text(cr, "Human player: " + std::to_string(w.human_player_queue(a)) + " waiting", x + 20, y,
             0);
        y += 30;
        // The owner is stored as an alliance index, so a negative value matches neither side.
        const bool owns = w.flower_owner() == sim::index(a);
        text(cr, owns ? "FLOWER: owned" : (w.flower_unlocked() ? "FLOWER: open" : "FLOWER: locked"),
             x + 20, y, 0);
    }
}

void FieldRenderer::draw(const sim::World& world, const Overlay& overlay, unsigned char* data,
                         int stride) {
    // The static field with the panels is kept as one picture, redrawn only when the panels'
    // contents change (about once a second); each frame copies it and draws what moves.
    std::string key = panel_key(world, overlay);
    if (!panels_ || key != panels_for_) {
        if (!panels_)
            panels_ = cairo_image_surface_create(CAIRO_FORMAT_RGB24, kFrameWidth, kFrameHeight);
        cairo_t* cr = cairo_create(panels_);
        cairo_set_source_surface(cr, background_, 0, 0);
        // The background replaces the old panels outright instead of being blended over them. The
        // operator has to go back to OVER before the next calls, whose translucent colours rely on
        // blending.
        cairo_set_operator(cr, CAIRO_OPERATOR_SOURCE);
        cairo_paint(cr);
        cairo_set_operator(cr, CAIRO_OPERATOR_OVER);
        draw_flower(cr, world);
        draw_overlay(cr, world, overlay);
        cairo_destroy(cr);
        // Cairo must finish any pending drawing before the pixels are read directly through the
        // data pointer below.
        cairo_surface_flush(panels_);
        panels_for_ = std::move(key);
    }
    const unsigned char* bg = cairo_image_surface_get_data(panels_);
    const int bg_stride = cairo_image_surface_get_stride(panels_);
    std::string& held = buffer_panels_[data];
    if (buffer_panels_.size() > 16) {  // buffers come and go with pipelines: forget old ones
        buffer_panels_.clear();
        held = buffer_panels_[data];
    }
    // Everything that moves stays within the field plus the reach of the robot mark.
    constexpr int kMargin = 40;
    const int x0 =
        held == panels_for_ ? static_cast<int>(kCx - sim::kFieldHalf * kScale) - kMargin : 0;
    // The field is centred across the frame, so the right edge mirrors the left: x0 = 100 would
    // leave 100 pixels untouched on each side.
    const int x1 = held == panels_for_ ? kFrameWidth - x0 : kFrameWidth;
    const int y0 =
        held == panels_for_ ? static_cast<int>(kCy - sim::kFieldHalf * kScale) - kMargin : 0;
    // Copies row by row because the two strides may differ, at four bytes per pixel. Rows run to
    // the bottom of the frame even when the top ones are skipped.
    for (int y = y0; y < kFrameHeight; ++y)
        std::memcpy(data + y * stride + x0 * 4, bg + y * bg_stride + x0 * 4,
                    static_cast<std::size_t>(x1 - x0) * 4);
    held = panels_for_;
    // Wraps the caller's memory without copying it, so the drawing lands in the frame itself. The
    // stride has to be one that cairo accepts for this format and width.
    cairo_surface_t* s = cairo_image_surface_create_for_data(data, CAIRO_FORMAT_RGB24, kFrameWidth,
                                                             kFrameHeight, stride);
    cairo_t* cr = cairo_create(s);
    draw_dynamic(cr, world);
    cairo_destroy(cr);
    // Makes sure the finished pixels are in the buffer before the caller uses it; destroying the
    // surface afterwards does not free the caller's memory.
    cairo_surface_flush(s);
    cairo_surface_destroy(s);
}

}  // namespace kx::render
