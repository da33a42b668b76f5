// Plain-text checks on session descriptions: what the browser offers, and what the answer keeps.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace kx::media {

// The RTP payload type the offer gives VP8 in its video section, or nothing when the text has
// no video section offering VP8 (which is what every well-formed offer of a station has).
std::optional<int> vp8_payload_type(std::string_view sdp);

// The RTP payload type the offer's video section gives `codec` at 90 kHz (matched without
// regard to case: "VP8", "red", "ulpfec"), or nothing when it does not offer it.
std::optional<int> video_payload_type(std::string_view sdp, std::string_view codec);

// The header extension id the offer's video section gives `uri` (a=extmap:<id> <uri>), or
// nothing when it does not offer that extension.
std::optional<int> video_extension_id(std::string_view sdp, std::string_view uri);

// The transport-wide sequence number extension: the browser acknowledges every packet that
// carries it, which is what the sender's rate estimate is built on.
inline constexpr std::string_view kTransportCcUri =
    "http://www.ietf.org/id/draft-holmer-rmcat-transport-wide-cc-extensions-01";

// Whether the offer carries what a connection cannot form without: ICE credentials and a DTLS
// fingerprint (at session level or in a media section).
bool has_ice_and_dtls(std::string_view sdp);

}  // namespace kx::media
