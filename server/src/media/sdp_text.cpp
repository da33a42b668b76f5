/*
 * Scans session descriptions line by line without building a model of them. The payload type and
 * extension id lookups share one search, which tracks whether the current line is in a video
 * section and lets a caller's predicate judge the text after the number. Lines that do not fit are
 * skipped rather than reported, so a malformed entry looks the same as an absent one.
 */
#include "media/sdp_text.h"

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
        // A last line without a newline ends here; npos + 1 wraps to 0, so going on would remove
        // nothing and loop forever.
        if (end == std::string_view::npos) break;
        sdp.remove_prefix(end + 1);
    }
}

// The number that opens the first `prefix` line of the video section whose text after that
// number and a space passes `matches`, when it lies in [lo, hi].
template <class Match>
std::optional<int> video_attribute_number(std::string_view sdp, std::string_view prefix, int lo,
                                          int hi, Match&& matches) {
    bool in_video = false;
    std::optional<int> found;
    for_each_line(sdp, [&](std::string_view line) {
        if (found) return;
        // Each "m=" line opens a new section, so an audio section after the video one switches
        // matching off again.
        if (line.starts_with("m=")) in_video = line.starts_with("m=video ");
        if (!in_video || !line.starts_with(prefix)) return;
        line.remove_prefix(prefix.size());
        const auto space = line.find(' ');
        if (space == std::string_view::npos || !matches(line.substr(space + 1))) return;
        int n = -1;
        // Parsing stops at the first non-digit, so "3/sendonly" gives 3.
        const auto r = std::from_chars(line.data(), line.data() + space, n);
        // A number out of range leaves `found` empty, and a later matching line can still supply
        // one.
        if (r.ec == std::errc{} && n >= lo && n <= hi) found = n;
    });
    return found;
}

}  // namespace

std::optional<int> vp8_payload_type(std::string_view sdp) {
    if (!sdp.starts_with("v=0")) return std::nullopt;
    return video_payload_type(sdp, "VP8");
}

std::optional<int> video_payload_type(std::string_view sdp, std::string_view codec) {
    // a=rtpmap:96 VP8/90000
    const std::string wanted = lower(codec) + "/90000";
    return video_attribute_number(sdp, "a=rtpmap:", 0, 127, [&](std::string_view rest) {
        const std::string r = lower(rest);
        // "VP8/90000/1" matches, but "VP8/900000" does not: only a slash or a space may follow the
        // clock rate.
        return r == wanted || r.starts_with(wanted + "/") || r.starts_with(wanted + " ");
    });
}

std::optional<int> video_extension_id(std::string_view sdp, std::string_view uri) {
    // a=extmap:<id>[/<direction>] <uri> [<attributes>]
    return video_attribute_number(sdp, "a=extmap:", 1, 14, [uri](std::string_view rest) {
        return rest.substr(0, rest.find(' ')) == uri;
    });
}

bool has_ice_and_dtls(std::string_view sdp) {
    bool ufrag = false, pwd = false, fingerprint = false;
    // Sections are not told apart here, so the three lines may come from different ones.
    for_each_line(sdp, [&](std::string_view line) {
        ufrag = ufrag || line.starts_with("a=ice-ufrag:");
        pwd = pwd || line.starts_with("a=ice-pwd:");
        fingerprint = fingerprint || line.starts_with("a=fingerprint:");
    });
    return ufrag && pwd && fingerprint;
}

}  // namespace kx::media
