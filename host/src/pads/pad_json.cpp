#include "pads/pad_json.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <span>

namespace {

void append_string(std::string& out, std::string_view text) {
    static constexpr char kHex[] = "0123456789abcdef";
    out += '"';
    for (const char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        switch (c) {
            case '"':
                out += "\\\"";
                break;
            case '\\':
                out += "\\\\";
                break;
            case '\b':
                out += "\\b";
                break;
            case '\t':
                out += "\\t";
                break;
            case '\n':
                out += "\\n";
                break;
            case '\f':
                out += "\\f";
                break;
            case '\r':
                out += "\\r";
                break;
            default:
                if (byte < 0x20) {
                    out += "\\u00";
                    out += kHex[byte >> 4];
                    out += kHex[byte & 0xf];
                } else {
                    out += c;
                }
        }
    }
    out += '"';
}

// `to_chars` with a format and no precision gives the fewest digits that read back as the same
// float (a double-based writer would print 0.30000001192092896). It spells exponents as C does
// ("1e-05", "3.4028235e+38"); JSON needs neither the '+' nor the leading zeros.
std::string_view scientific(float value, std::span<char> buf) {
    const auto end =
        std::to_chars(buf.data(), buf.data() + buf.size(), value, std::chars_format::scientific)
            .ptr;
    char* e = std::find(buf.data(), end, 'e');
    char* digits = e + 1;
    if (digits < end && *digits == '-') ++digits;
    char* first = digits;
    while (first < end && (*first == '+' || *first == '0')) ++first;
    if (first == end) return {buf.data(), e};  // exponent 0: no exponent at all
    const char* tail_end = std::copy(first, end, digits);
    return {buf.data(), static_cast<std::size_t>(tail_end - buf.data())};
}

// The shorter of the plain and the exponent spelling, the plain one on a tie: 0.3 and 0.01
// rather than 3e-1 and 1e-2, but 1e-3, 3.4e-5 and 1e5 rather than 0.001, 0.000034 and 100000.
void append_float(std::string& out, float value) {
    if (!std::isfinite(value)) {
        out += "null";
        return;
    }
    // Written out, FLT_MAX takes 39 digits and the smallest float 47 characters.
    char fixed_buf[64];
    char sci_buf[32];
    const auto fixed_end =
        std::to_chars(fixed_buf, fixed_buf + sizeof fixed_buf, value, std::chars_format::fixed).ptr;
    const std::string_view fixed(fixed_buf, static_cast<std::size_t>(fixed_end - fixed_buf));
    const std::string_view sci = scientific(value, sci_buf);
    out += sci.size() < fixed.size() ? sci : fixed;
}

void append_uint(std::string& out, std::uint64_t value) {
    char buf[24];
    const auto end = std::to_chars(buf, buf + sizeof buf, value).ptr;
    out.append(buf, end);
}

void append_pad(std::string& out, const PadSnapshot& pad) {
    out += "{\"id\":";
    append_uint(out, pad.id);
    out += ",\"name\":";
    append_string(out, pad.name);
    out += ",\"lx\":";
    append_float(out, pad.lx);
    out += ",\"ly\":";
    append_float(out, pad.ly);
    out += ",\"rx\":";
    append_float(out, pad.rx);
    out += ",\"ry\":";
    append_float(out, pad.ry);
    out += ",\"lt\":";
    append_float(out, pad.lt);
    out += ",\"rt\":";
    append_float(out, pad.rt);
    out += ",\"buttons\":";
    append_uint(out, pad.buttons);
    out += ",\"start_pressed\":";
    out += pad.start_pressed ? "true" : "false";
    out += '}';
}

}  // namespace

std::string to_json(const PadSnapshot& pad) {
    std::string out;
    append_pad(out, pad);
    return out;
}

std::string to_json(const PadList& pads) {
    std::string out = "[";
    for (const auto& pad : pads) {
        if (out.size() > 1) out += ',';
        append_pad(out, pad);
    }
    out += ']';
    return out;
}

std::string json_string(std::string_view text) {
    std::string out;
    append_string(out, text);
    return out;
}
