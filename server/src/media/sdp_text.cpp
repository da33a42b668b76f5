#include "sdp_text.h"

#include <algorithm>
#include <cctype>
#include <charconv>

namespace kx::media {
namespace {

std::string lower(std::string_view s) {
    std::string out(s);
    std::transform(out.begin(), out.end(), out.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return out;
}

template <class F>
void for_each_line(std::string_view sdp, F&& f) {
    while (!sdp.empty()) {
        const auto end = sdp.find('\n');
        std::string_view line = sdp.substr(0, end);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        f(line);
        if (end == std::string_view::npos) break;
        sdp.remove_prefix(end + 1);
    }
}

}  // namespace

std::optional<int> vp8_payload_type(std::string_view sdp) {
    if (!sdp.starts_with("v=0")) return std::nullopt;
    bool in_video = false;
    std::optional<int> found;
    for_each_line(sdp, [&](std::string_view line) {
        if (found) return;
        if (line.starts_with("m=")) in_video = line.starts_with("m=video ");
        // a=rtpmap:96 VP8/90000
        if (!in_video || !line.starts_with("a=rtpmap:")) return;
        line.remove_prefix(9);
        const auto space = line.find(' ');
        if (space == std::string_view::npos) return;
        if (!lower(line.substr(space + 1)).starts_with("vp8/90000")) return;
        int pt = -1;
        const auto r = std::from_chars(line.data(), line.data() + space, pt);
        if (r.ec == std::errc{} && pt >= 0 && pt < 128) found = pt;
    });
    return found;
}

std::optional<int> video_extension_id(std::string_view sdp, std::string_view uri) {
    bool in_video = false;
    std::optional<int> found;
    for_each_line(sdp, [&](std::string_view line) {
        if (found) return;
        if (line.starts_with("m=")) in_video = line.starts_with("m=video ");
        // a=extmap:<id>[/<direction>] <uri> [<attributes>]
        if (!in_video || !line.starts_with("a=extmap:")) return;
        line.remove_prefix(9);
        const auto space = line.find(' ');
        if (space == std::string_view::npos) return;
        std::string_view rest = line.substr(space + 1);
        if (rest.substr(0, rest.find(' ')) != uri) return;
        int id = -1;
        const auto r = std::from_chars(line.data(), line.data() + space, id);
        if (r.ec == std::errc{} && id >= 1 && id <= 14) found = id;
    });
    return found;
}

bool has_ice_and_dtls(std::string_view sdp) {
    bool ufrag = false, pwd = false, fingerprint = false;
    for_each_line(sdp, [&](std::string_view line) {
        ufrag = ufrag || line.starts_with("a=ice-ufrag:");
        pwd = pwd || line.starts_with("a=ice-pwd:");
        fingerprint = fingerprint || line.starts_with("a=fingerprint:");
    });
    return ufrag && pwd && fingerprint;
}

std::string keep_udp_candidates(std::string_view sdp) {
    std::string out;
    out.reserve(sdp.size());
    for_each_line(sdp, [&](std::string_view line) {
        // a=candidate:<foundation> <component> <transport> ...
        if (line.starts_with("a=candidate:")) {
            const auto first = line.find(' ');
            const auto second = first == std::string_view::npos ? first : line.find(' ', first + 1);
            if (second == std::string_view::npos) return;
            const auto third = line.find(' ', second + 1);
            if (lower(line.substr(second + 1, third - second - 1)) != "udp") return;
        }
        if (line.empty()) return;
        out.append(line).append("\r\n");
    });
    return out;
}

}  // namespace kx::media
