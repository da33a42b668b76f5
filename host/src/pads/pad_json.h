#pragma once

#include <string>
#include <string_view>

#include "pads/pad_snapshot.h"

// Compact JSON as the page reads it: members in field order, no whitespace, floats in their
// shortest single-precision form (`null` when not finite).
std::string to_json(const PadSnapshot& pad);
std::string to_json(const PadList& pads);

// A JSON string: only `"`, `\` and controls below U+0020 are escaped; everything else,
// U+007F and non-ASCII included, is copied byte for byte.
std::string json_string(std::string_view text);
