/*
 * Turns raw readings into steady values: scale to a fixed range, cut out the dead zone, then hold
 * the last value until the change is large enough. The free functions keep no state; the filter
 * classes remember what they hold between readings.
 */
#include "pads/pad_filters.h"

#include <algorithm>
#include <cmath>

float normalise_axis(std::int32_t raw, std::int32_t min, std::int32_t max) {
    if (max <= min) return 0.0f;
    std::int64_t span = std::int64_t{max} - min;
    std::int64_t offset = std::int64_t{raw} - min;
    // For 0..255, reading 127 becomes 2 * 128 / 256 - 1 = 0 instead of about -0.004.
    if (span % 2 != 0) {
        ++span;
        ++offset;
    }
    const double value = 2.0 * static_cast<double>(offset) / static_cast<double>(span) - 1.0;
    return static_cast<float>(std::clamp(value, -1.0, 1.0));
}

float normalise_button(std::int32_t raw, std::int32_t min, std::int32_t max) {
    if (max <= min) return 0.0f;
    const double value =
        static_cast<double>(std::int64_t{raw} - min) / static_cast<double>(std::int64_t{max} - min);
    return static_cast<float>(std::clamp(value, 0.0, 1.0));
}

float dead_zone(float value, float threshold) {
    const float m = std::min(std::fabs(value), 1.0f);
    if (m <= threshold) return 0.0f;
    // At threshold 0.1, 0.55 gives 0.45 / 0.9 = 0.5; the factor `value` keeps the sign.
    return std::clamp(value * (m - threshold) / ((1.0f - threshold) * m), -1.0f, 1.0f);
}

StickVector radial_dead_zone(StickVector v, float threshold) {
    const float m = std::min(std::hypot(v.x, v.y), 1.0f);
    if (m <= threshold) return {};
    const float k = (m - threshold) / ((1.0f - threshold) * m);
    return {std::clamp(v.x * k, -1.0f, 1.0f), std::clamp(v.y * k, -1.0f, 1.0f)};
}

// Measured from the held value, so slow drift adds up: from 0.5, 0.504 and 0.508 are dropped but
// 0.512 passes.
bool is_jitter(float held, float next) { return next != 0.0f && std::fabs(next - held) < kJitter; }

void StickFilter::set_x(float normalised) {
    raw_.x = normalised;
    refilter();
}

void StickFilter::set_y(float normalised) {
    raw_.y = normalised;
    refilter();
}

void StickFilter::refilter() {
    const StickVector next = radial_dead_zone(raw_);
    if (!is_jitter(held_.x, next.x)) held_.x = next.x;
    if (!is_jitter(held_.y, next.y)) held_.y = next.y;
}

void AxisFilter::set(float normalised) {
    const float next = dead_zone(normalised);
    if (!is_jitter(held_, next)) held_ = next;
}

void AnalogueButtonFilter::set(float normalised) {
    axis_.set(normalised);
    const float v = axis_.value();
    if (!pressed_ && v >= kPressAt)
        pressed_ = true;
    else if (pressed_ && v <= kReleaseAt)
        pressed_ = false;
}
