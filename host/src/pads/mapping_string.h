#pragma once

#include <optional>
#include <string>
#include <string_view>

// SDL's controller-mapping strings, one per line of a mapping file:
//   GUID,name,control:input,...     e.g. 03000000...,My Pad,a:b1,b:b2,leftx:a0,dpup:h0.1,
// Inputs are a joystick's button (b3), axis (a2, with +/- for a half and ~ for reversed) or
// hat position (h0.1). Fields such as platform:Linux or crc:1234 say where a line applies.

// Why `mapping` cannot serve, or nothing when it can. SDL takes lines that map nothing useful
// (a GUID of letters, a misspelt control) without a word, so they are checked here.
std::optional<std::string> mapping_string_problem(std::string_view mapping);

// The value of the mapping's "platform:" field, or nothing when it has none.
std::optional<std::string_view> mapping_platform(std::string_view mapping);
