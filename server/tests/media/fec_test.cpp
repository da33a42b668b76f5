#include "media/link/fec.h"

#include <gst/rtp/rtp.h>
#include <gtest/gtest.h>

#include <vector>

#include "media/link/fec_policy.h"
#include "media/playout_delay.h"

namespace kx::media {
namespace {

using Bytes = std::vector<guint8>;

// An RTP packet with a fixed payload and the one-byte header extensions given, as id and data.
GstBuffer* packet(const std::vector<std::pair<guint8, Bytes>>& extensions) {
    GstBuffer* b = gst_rtp_buffer_new_allocate(5, 0, 0);
    GstRTPBuffer rtp = GST_RTP_BUFFER_INIT;
    gst_rtp_buffer_map(b, GST_MAP_READWRITE, &rtp);
    const guint8 payload[5] = {0x60, 1, 2, 3, 4};
    std::copy(payload, payload + 5, static_cast<guint8*>(gst_rtp_buffer_get_payload(&rtp)));
    for (const auto& [id, data] : extensions)
        gst_rtp_buffer_add_extension_onebyte_header(&rtp, id, data.data(), data.size());
    gst_rtp_buffer_unmap(&rtp);
    return b;
}

// The extension `id` of `b`, or nothing; and the payload.
std::optional<Bytes> extension(GstBuffer* b, guint8 id) {
    GstRTPBuffer rtp = GST_RTP_BUFFER_INIT;
    gst_rtp_buffer_map(b, GST_MAP_READ, &rtp);
    gpointer data = nullptr;
    guint size = 0;
    std::optional<Bytes> out;
    if (gst_rtp_buffer_get_extension_onebyte_header(&rtp, id, 0, &data, &size))
        out = Bytes(static_cast<guint8*>(data), static_cast<guint8*>(data) + size);
    gst_rtp_buffer_unmap(&rtp);
    return out;
}
Bytes payload(GstBuffer* b) {
    GstRTPBuffer rtp = GST_RTP_BUFFER_INIT;
    gst_rtp_buffer_map(b, GST_MAP_READ, &rtp);
    const auto* p = static_cast<guint8*>(gst_rtp_buffer_get_payload(&rtp));
    Bytes out(p, p + gst_rtp_buffer_get_payload_len(&rtp));
    gst_rtp_buffer_unmap(&rtp);
    return out;
}

// What leaves the RED encoder must carry the transport-wide sequence number under the answer's
// id, or the browser's feedback would not cover it and the rate estimate would starve.
TEST(Fec, PacketsLeavingTheRedEncoderCarryTheNegotiatedExtensions) {
    gst_init(nullptr, nullptr);
    const auto delay = playout_delay_bytes(120, 120);
    const Bytes held(delay.begin(), delay.end());
    struct Case {
        const char* what;
        std::vector<std::pair<guint8, Bytes>> in;
        Bytes twcc;
    };
    for (const Case& c : {
             Case{"a media packet as GStreamer 1.22.0 wraps it", {{1, {0x12, 0x34}}}, {0x12, 0x34}},
             Case{"a parity packet, which carries none", {}, {0, 0}},
             Case{"a packet that is right already", {{4, {0x56, 0x78}}, {6, held}}, {0x56, 0x78}},
         }) {
        GstBuffer* b = packet(c.in);
        restore_extensions(b, 4, 6, 120);
        EXPECT_EQ(extension(b, 4), c.twcc) << c.what;
        EXPECT_FALSE(extension(b, 1)) << c.what;
        EXPECT_EQ(extension(b, 6), held) << c.what;
        EXPECT_EQ(payload(b), (Bytes{0x60, 1, 2, 3, 4})) << c.what;
        gst_buffer_unref(b);
    }
    // Where the answer's id is 1, what the encoder wrote stands.
    GstBuffer* b = packet({{1, {0x12, 0x34}}});
    restore_extensions(b, 1, 0, 0);
    EXPECT_EQ(extension(b, 1), (Bytes{0x12, 0x34}));
    gst_buffer_unref(b);
}

TEST(Fec, ParityWhereLossMeetsALongRoundTripOrIsHeavyAndMoreForMoreLoss) {
    struct Case {
        double rtt_ms, loss;
        int percent;
    };
    for (const Case& c : {
             Case{200, 0.0, 0},
             Case{10, 0.05, 0},
             Case{-1, 0.05, 0},  // clean, near, not known
             Case{80, 0.02, 20},
             Case{80, 0.05, 35},
             Case{200, 0.2, kMaxFecPercent},
             // Near, only heavy loss: a retransmission lost as well waits for the next request.
             Case{2, 0.1, 0},
             Case{2, 0.2, kMaxFecPercent},
         })
        EXPECT_EQ(fec_percent(c.rtt_ms, c.loss), c.percent) << c.rtt_ms << " " << c.loss;
}

}  // namespace
}  // namespace kx::media
