/*
 * Checks a mapping line field by field and returns the first problem as text, or nothing when at
 * least one control is mapped and all fields pass. The line is cut at commas into views of the
 * caller's text: GUID, name, then qualifiers or control:input pairs. The platform lookup makes the
 * same cut but checks nothing, so it also answers for a line that would fail the check.
 */
#include "pads/mapping_string.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <vector>

namespace {

// SDL's control names, each between blanks.
constexpr std::string_view kControls =
    " a b x y back guide start leftstick rightstick leftshoulder rightshoulder"
    " dpup dpdown dpleft dpright misc1 paddle1 paddle2 paddle3 paddle4 touchpad"
    " leftx lefty rightx righty lefttrigger righttrigger ";

// Fields that qualify a line rather than map a control.
constexpr std::array<std::string_view, 5> kQualifiers = {"platform", "crc", "hint",
                                                         "sdk>=", "sdk<="};

// Empty fields are kept: "a,,b" gives three parts and empty text gives one empty part. The parts
// point into `text` and must not outlive it.
std::vector<std::string_view> split(std::string_view text, char separator) {
    std::vector<std::string_view> parts;
    for (;;) {
        const auto at = text.find(separator);
        parts.push_back(text.substr(0, at));
        if (at == std::string_view::npos) return parts;
        text.remove_prefix(at + 1);
    }
}

bool all_digits(std::string_view text) {
    // all_of is true for an empty range, so without the first test a bare "b" would pass as a
    // button.
    return !text.empty() && std::all_of(text.begin(), text.end(),
                                        [](unsigned char c) { return std::isdigit(c) != 0; });
}

bool equal_ignoring_case(std::string_view a, std::string_view b) {
    // With both ends given, equal also compares lengths, so a mere prefix does not match.
    return std::equal(a.begin(), a.end(), b.begin(), b.end(), [](unsigned char x, unsigned char y) {
        return std::tolower(x) == std::tolower(y);
    });
}

bool is_guid(std::string_view text) {
    // SDL also knows two catch-all entries by name.
    if (equal_ignoring_case(text, "default") || equal_ignoring_case(text, "xinput")) return true;
    return text.size() == 32 && std::all_of(text.begin(), text.end(),
                                            [](unsigned char c) { return std::isxdigit(c) != 0; });
}

// b3, a2, +a2, -a2, a2~, h0.1
bool is_input(std::string_view text) {
    if (text.starts_with('+') || text.starts_with('-')) text.remove_prefix(1);
    if (text.starts_with('a')) {
        text.remove_prefix(1);
        if (text.ends_with('~')) text.remove_suffix(1);
        return all_digits(text);
    }
    if (text.starts_with('b')) return all_digits(text.substr(1));
    if (text.starts_with('h')) {
        // h0.1 is cut into 0 and 1, and both must be digits. The text starts with h, so the dot is
        // at 1 or later and dot - 1 cannot wrap.
        const auto dot = text.find('.');
        return dot != std::string_view::npos && all_digits(text.substr(1, dot - 1)) &&
               all_digits(text.substr(dot + 1));
    }
    return false;
}

std::string quoted(std::string_view text) { return "\"" + std::string(text) + "\""; }

}  // namespace

std::optional<std::string> mapping_string_problem(std::string_view mapping) {
    std::vector<std::string_view> fields = split(mapping, ',');
    // With exactly three fields the empty one stays, so "GUID,name," is reported as lacking
    // control:input.
    if (fields.size() > 3 && fields.back().empty()) fields.pop_back();  // a trailing comma
    if (fields.size() < 3) return "expected GUID,name,control:input,...";
    if (!is_guid(fields[0]))
        return "the GUID " + quoted(fields[0]) + " is not 32 hexadecimal digits";
    if (fields[1].empty()) return "the name is empty";
    int controls = 0;
    for (auto field = fields.begin() + 2; field != fields.end(); ++field) {
        const auto colon = field->find(':');
        if (colon == std::string_view::npos) return quoted(*field) + " is not control:input";
        std::string_view control = field->substr(0, colon);
        const std::string_view input = field->substr(colon + 1);
        // Skipped before the input check, because a value such as Linux is no input. Qualifiers
        // are not counted either, so a line of nothing else maps no control.
        if (std::find(kQualifiers.begin(), kQualifiers.end(), control) != kQualifiers.end())
            continue;
        // +leftx / -leftx: a half of an axis control.
        if (control.starts_with('+') || control.starts_with('-')) control.remove_prefix(1);
        // The added blanks force a whole-word match; without them "left" would be found inside
        // "leftx". A control containing a blank is refused first, since "a b" would match two
        // neighbours.
        if (control.empty() || control.find(' ') != std::string_view::npos ||
            kControls.find(" " + std::string(control) + " ") == std::string_view::npos)
            return "unknown control " + quoted(control);
        if (!is_input(input))
            return quoted(input) + " is not an input such as b3, a2, a2~, +a2 or h0.1";
        ++controls;
    }
    if (controls == 0) return "no control is mapped";
    return std::nullopt;
}

std::optional<std::string_view> mapping_platform(std::string_view mapping) {
    for (const std::string_view field : split(mapping, ',')) {
        // 9 is the length of "platform:". The first such field wins, and an empty value gives an
        // empty view, not nothing.
        if (field.starts_with("platform:")) return field.substr(9);
    }
    return std::nullopt;
}
