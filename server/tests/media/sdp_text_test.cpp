/*
 * Checks how payload types, header extension ids and transport attributes are read out of SDP
 * text. One sample offer serves both tests, and small hand-made ones vary a single point each. The
 * lookups return an optional, so something missing or malformed gives an empty value and no
 * exception. Both lookups must respect media sections: a matching line under audio is not an
 * answer for video.
 */
#include "media/sdp_text.h"

#include <gtest/gtest.h>

namespace kx::media {
namespace {

// The shape of a station's offer: receive-only video first, then the data section.
const char* kOffer =
    "v=0\r\no=- 1 2 IN IP4 127.0.0.1\r\ns=-\r\nt=0 0\r\na=group:BUNDLE 0 1\r\n"
    "m=video 9 UDP/TLS/RTP/SAVPF 96 97 102 120 121\r\nc=IN IP4 0.0.0.0\r\n"
    "a=ice-ufrag:abcd\r\na=ice-pwd:0123456789abcdef012345\r\n"
    "a=fingerprint:sha-256 AA:BB\r\na=mid:0\r\na=recvonly\r\n"
    "a=rtpmap:96 H264/90000\r\na=rtpmap:97 rtx/90000\r\na=rtpmap:102 vp8/90000\r\n"
    "a=rtpmap:120 red/90000\r\na=rtpmap:121 ulpfec/90000\r\n"
    "m=application 9 UDP/DTLS/SCTP webrtc-datachannel\r\na=mid:1\r\n";

TEST(SdpText, FindsVp8InTheVideoSection) {
    // The sample writes the codec as "vp8" while other offers here say "VP8", so the name has to
    // match in either case.
    EXPECT_EQ(vp8_payload_type(kOffer), 102);
    // Forward error correction: ULPFEC inside RED.
    EXPECT_EQ(video_payload_type(kOffer, "red"), 120);
    EXPECT_EQ(video_payload_type(kOffer, "ulpfec"), 121);
    EXPECT_FALSE(video_payload_type(kOffer, "flexfec-03"));
    EXPECT_TRUE(has_ice_and_dtls(kOffer));
    EXPECT_FALSE(vp8_payload_type("garbage"));
    EXPECT_FALSE(vp8_payload_type(""));
    // VP8 named outside a video section does not count.
    EXPECT_FALSE(vp8_payload_type("v=0\r\nm=audio 9 RTP/AVP 96\r\na=rtpmap:96 VP8/90000\r\n"));
    EXPECT_FALSE(vp8_payload_type("v=0\r\nm=video 9 RTP/AVP 96\r\na=rtpmap:96 H264/90000\r\n"));
    // The payload type "x" is not a number, so the line is passed over even though its codec
    // matches.
    EXPECT_FALSE(vp8_payload_type("v=0\r\nm=video 9 RTP/AVP 96\r\na=rtpmap:x VP8/90000\r\n"));
    // A valid VP8 line is not enough here: this offer carries no ICE credentials and no
    // fingerprint.
    EXPECT_FALSE(has_ice_and_dtls("v=0\r\nm=video 9 RTP/AVP 96\r\na=rtpmap:96 VP8/90000\r\n"));
}

TEST(SdpText, FindsAHeaderExtensionOfTheVideoSection) {
    const std::string offer =
        "v=0\r\nm=audio 9 UDP/TLS/RTP/SAVPF 111\r\n"
        "a=extmap:2 http://www.ietf.org/id/draft-holmer-rmcat-transport-wide-cc-extensions-01\r\n"
        "m=video 9 UDP/TLS/RTP/SAVPF 96\r\n"
        "a=extmap:3 urn:3gpp:video-orientation\r\n"
        "a=extmap:4/sendrecv "
        "http://www.ietf.org/id/draft-holmer-rmcat-transport-wide-cc-extensions-01\r\n"
        "a=rtpmap:96 VP8/90000\r\n";
    // The same URI stands under audio with id 2 and under video with id 4. The "/sendrecv" after
    // the 4 is a direction and must not spoil the number.
    EXPECT_EQ(video_extension_id(offer, kTransportCcUri), 4) << "the video section's, not audio's";
    EXPECT_EQ(video_extension_id(kOffer, kTransportCcUri), std::nullopt);
    // One-byte RTP extension headers can carry ids 1 to 14 only, so 99 is treated as if the
    // extension were not offered.
    EXPECT_EQ(video_extension_id("v=0\r\nm=video 9 RTP/AVP 96\r\na=extmap:99 " +
                                     std::string(kTransportCcUri) + "\r\n",
                                 kTransportCcUri),
              std::nullopt)
        << "outside the one-byte header range";
}

}  // namespace
}  // namespace kx::media
