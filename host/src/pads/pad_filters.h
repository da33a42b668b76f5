#pragma once

#include <cstdint>

// The value conventions every pad reading goes through before it reaches a PadSnapshot. The
// gamepad library hands over raw readings; these turn them into what the page expects.

inline constexpr float kDeadZone = 0.1f;    // fraction of full travel
inline constexpr float kJitter = 0.01f;     // smaller changes are noise
inline constexpr float kPressAt = 0.75f;    // analogue button counts as pressed from here
inline constexpr float kReleaseAt = 0.65f;  // ... and as released again from here down

// A raw reading in [min, max] as -1..+1. When the span is odd, span and offset both grow by
// one so that the middle reading lands on exactly 0.
float normalise_axis(std::int32_t raw, std::int32_t min, std::int32_t max);

// Flips an axis whose device reports downward as positive, so that up is positive. The middle
// stays +0: a -0 would survive into the JSON as "-0".
inline float up_positive(float down_positive) { return 0.0f - down_positive; }

// A raw reading in [min, max] as 0..1 (how far an analogue button is pressed).
float normalise_button(std::int32_t raw, std::int32_t min, std::int32_t max);

// Dead zone by magnitude: 0 inside the threshold, then rescaled so that the output rises
// from 0 at the edge to full at full travel.
float dead_zone(float value, float threshold = kDeadZone);

struct StickVector {
    float x = 0, y = 0;
};

// The same rule over the length of the stick's vector, so a diagonal push is treated like a
// straight one of the same length.
StickVector radial_dead_zone(StickVector v, float threshold = kDeadZone);

// True when moving from `held` to `next` is noise to be discarded. A return to 0 always counts.
bool is_jitter(float held, float next);

// One stick. Both axes are refiltered on every reading, because the dead zone depends on the
// whole vector: moving one axis across the edge must bring the other axis out of 0 too.
class StickFilter {
public:
    void set_x(float normalised);
    void set_y(float normalised);
    float x() const { return held_.x; }
    float y() const { return held_.y; }

private:
    void refilter();
    StickVector raw_;
    StickVector held_;
};

// A single axis (Z axis or the axis behind an analogue button): dead zone by magnitude, then
// jitter.
class AxisFilter {
public:
    void set(float normalised);
    float value() const { return held_; }

private:
    float held_ = 0;
};

// An analogue button backed by an axis: 0..1 value as AxisFilter, and a pressed state with
// hysteresis so a trigger resting near one threshold does not chatter.
class AnalogueButtonFilter {
public:
    void set(float normalised);
    float value() const { return axis_.value(); }
    bool pressed() const { return pressed_; }

private:
    AxisFilter axis_;
    bool pressed_ = false;
};
