#include "pads/pad_json.h"

#include <charconv>
#include <cmath>
#include <cstdint>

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

void append_float(std::string& out, float value) {
    if (!std::isfinite(value)) {
        out += "null";
        return;
    }
    char buf[32];
    // to_chars on a float without a format gives the shortest text that reads back as the
    // same float, which a double-based writer would not.
    const auto end = std::to_chars(buf, buf + sizeof buf, value).ptr;
    out.append(buf, end);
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
