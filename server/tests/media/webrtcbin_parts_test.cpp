/*
 * Runs a real webrtcbin inside a connection's branch and checks that the lookups for its inner
 * elements still find them. The fixture feeds live VP8 into the branch and answers a browser-like
 * offer, because some parts exist only after negotiation and the first packets. The offer, answer
 * and local description steps must follow in that order, each waiting for its promise. A separate
 * test uses plain loopback sockets to check the search for connected TCP sockets by local port.
 */
#include "media/webrtcbin_parts.h"

#include <arpa/inet.h>
#include <gst/sdp/sdp.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <set>
#include <string>

#include "media/connection.h"
#include "media/connection_branch.h"
#include "media/link/fec.h"
#include "media/link/link.h"
#include "media/playout_delay.h"
#include "media/sdp_text.h"

namespace kx::media {
namespace {

// The page's offer as Chromium makes it: receive-only VP8 with retransmission, RED and ULPFEC,
// the transport-wide sequence numbers, and the data channels' section.
std::string browser_offer() {
    // Both media sections repeat this fingerprint and the ICE lines below, since they are bundled
    // onto one transport.
    const std::string fingerprint =
        "a=fingerprint:sha-256 "
        "0F:74:31:25:CB:A2:13:EC:28:6F:6D:2C:61:FF:5D:C2:BC:B9:DB:3D:98:14:8D:1A:BB:EA:33:0C:A4:"
        "60:A8:8E\r\n";
    const std::string ice =
        "a=ice-ufrag:kxT1\r\na=ice-pwd:kxtestpasswordkxtestpass\r\na=ice-options:trickle\r\n";
    // Each rtx entry names the payload type it repeats through apt: 97 covers the VP8 on 96, and
    // 99 covers the RED on 98.
    return "v=0\r\no=- 4611731400430051336 2 IN IP4 127.0.0.1\r\ns=-\r\nt=0 0\r\n"
           "a=group:BUNDLE 0 1\r\na=msid-semantic: WMS\r\n"
           "m=video 9 UDP/TLS/RTP/SAVPF 96 97 98 99 100\r\nc=IN IP4 0.0.0.0\r\n"
           "a=rtcp:9 IN IP4 0.0.0.0\r\n" +
           ice + fingerprint +
           "a=setup:actpass\r\na=mid:0\r\n"
           "a=extmap:3 " +
           std::string(kTransportCcUri) +
           "\r\na=recvonly\r\na=rtcp-mux\r\na=rtcp-rsize\r\n"
           "a=rtpmap:96 VP8/90000\r\na=rtcp-fb:96 transport-cc\r\na=rtcp-fb:96 ccm fir\r\n"
           "a=rtcp-fb:96 nack\r\na=rtcp-fb:96 nack pli\r\n"
           "a=rtpmap:97 rtx/90000\r\na=fmtp:97 apt=96\r\n"
           "a=rtpmap:98 red/90000\r\na=rtpmap:99 rtx/90000\r\na=fmtp:99 apt=98\r\n"
           "a=rtpmap:100 ulpfec/90000\r\n"
           "m=application 9 UDP/DTLS/SCTP webrtc-datachannel\r\nc=IN IP4 0.0.0.0\r\n" +
           ice + fingerprint +
           "a=setup:actpass\r\na=mid:1\r\na=sctp-port:5000\r\na=max-message-size:262144\r\n";
}

// Waits for a webrtcbin promise; the reply's error, if any, else empty.
std::string wait(GstPromise* promise, GstWebRTCSessionDescription** answer = nullptr) {
    // The reply belongs to the promise, so the answer is fetched before the promise is released.
    // The caller then owns the answer and must free it. The promise is used up here, so each
    // request needs a new one.
    std::string error;
    if (gst_promise_wait(promise) != GST_PROMISE_RESULT_REPLIED) {
        error = "no reply";
    } else if (const GstStructure* reply = gst_promise_get_reply(promise)) {
        if (gst_structure_has_field(reply, "error")) error = "error";
        if (answer)
            gst_structure_get(reply, "answer", GST_TYPE_WEBRTC_SESSION_DESCRIPTION, answer,
                              nullptr);
    }
    gst_promise_unref(promise);
    return error;
}

// A connection's branch, as the server builds it for that offer, answered.
class AnsweredBranch : public ::testing::Test {
protected:
    void SetUp() override {
        gst_init(nullptr, nullptr);
        const std::string offer = browser_offer();
        // Payload type, extension id and FEC are taken from the offer and stored before
        // make_branch reads the connection. For this offer they include 96 for VP8 and 3 for the
        // extension.
        connection_.video.video_pt = *vp8_payload_type(offer);
        connection_.video.twcc_id = video_extension_id(offer, kTransportCcUri).value_or(0);
        connection_.video.fec = offered_fec(offer);
        ASSERT_TRUE(connection_.video.fec);
        branch_ = make_branch(connection_);
        ASSERT_NE(branch_, nullptr);
        // Video flowing in, as from a view's encoder: webrtcbin builds its FEC encoders for the
        // first packets.
        GError* err = nullptr;
        // The queue is named so that it can be found again and linked to the branch by hand.
        pipeline_ = gst_parse_launch(
            "videotestsrc is-live=true ! video/x-raw,width=160,height=120,framerate=30/1 "
            "! vp8enc deadline=1 ! queue name=video",
            &err);
        g_clear_error(&err);
        ASSERT_NE(pipeline_, nullptr);
        // The bin takes over the branch's floating reference, so from here the pipeline owns it
        // and branch_ is only borrowed.
        gst_bin_add(GST_BIN(pipeline_), branch_);
        GstElement* video = gst_bin_get_by_name(GST_BIN(pipeline_), "video");
        ASSERT_TRUE(gst_element_link_pads(video, "src", branch_, "sink"));
        gst_object_unref(video);
        webrtc_ = gst_bin_get_by_name(GST_BIN(branch_), "webrtc");
        ASSERT_NE(webrtc_, nullptr);
        // Retransmission and FEC are set up, and the encoder callback is hooked in, before the
        // offer is applied, so that negotiation takes them into account and no encoder is missed.
        Link::offer_retransmission(webrtc_);
        offer_fec(webrtc_);
        webrtcbin_parts::on_fec_encoders(webrtc_, [this](GstElement* red, GstElement* parity) {
            // The callback may pass either encoder as null, so only those really present are
            // counted.
            reds_ += red != nullptr;
            parities_ += parity != nullptr;
        });
        gst_element_set_state(pipeline_, GST_STATE_PLAYING);

        GstSDPMessage* sdp = nullptr;
        ASSERT_EQ(gst_sdp_message_new_from_text(offer.c_str(), &sdp), GST_SDP_OK);
        // The new description takes ownership of sdp, so freeing the description below frees the
        // message too.
        GstWebRTCSessionDescription* remote =
            gst_webrtc_session_description_new(GST_WEBRTC_SDP_TYPE_OFFER, sdp);
        GstPromise* promise = gst_promise_new();
        g_signal_emit_by_name(webrtc_, "set-remote-description", remote, promise);
        gst_webrtc_session_description_free(remote);
        ASSERT_EQ(wait(promise), "");
        GstWebRTCSessionDescription* answer = nullptr;
        promise = gst_promise_new();
        g_signal_emit_by_name(webrtc_, "create-answer", nullptr, promise);
        ASSERT_EQ(wait(promise, &answer), "");
        ASSERT_NE(answer, nullptr);
        promise = gst_promise_new();
        // The answer only takes effect once it is set as the local description. Creating it
        // changes nothing by itself.
        g_signal_emit_by_name(webrtc_, "set-local-description", answer, promise);
        gst_webrtc_session_description_free(answer);
        ASSERT_EQ(wait(promise), "");
    }
    // This also runs when an ASSERT in SetUp has stopped halfway, hence the null checks. The
    // pipeline must reach the NULL state before its last reference goes, which ends its streaming
    // threads while the counters they use still exist.
    void TearDown() override {
        if (webrtc_) gst_object_unref(webrtc_);
        if (pipeline_) {
            gst_element_set_state(pipeline_, GST_STATE_NULL);
            gst_object_unref(pipeline_);
        }
    }

    Connection connection_;
    GstElement* pipeline_ = nullptr;
    GstElement* branch_ = nullptr;
    GstElement* webrtc_ = nullptr;
    // Atomic because the encoders are reported from GStreamer's threads while the test polls these
    // counters.
    std::atomic<int> reds_{0}, parities_{0};
};

// Every part the server reaches into is where it looks for it. A failure here means a GStreamer
// version builds webrtcbin differently: the part named has moved, and what the server does with
// it (feedback, retransmission, repair, echo thinning, silence detection, pacing, FEC) is gone.
TEST_F(AnsweredBranch, EveryPartTheServerUsesIsFound) {
    // The lookups hand over a reference, which is dropped here as soon as the part is known to
    // exist.
    auto found = [](GstObject* part) {
        const bool there = part != nullptr;
        if (part) gst_object_unref(part);
        return there;
    };
    // The session is a plain GObject and not a GstObject, so it cannot go through the helper
    // above.
    if (GObject* session = webrtcbin_parts::rtp_session(webrtc_)) {
        g_object_unref(session);
    } else {
        ADD_FAILURE() << "rtpbin's RTP session";
    }
    EXPECT_TRUE(found(GST_OBJECT(webrtcbin_parts::rtp_sent_pad(webrtc_)))) << "rtpbin's send pad";
    EXPECT_TRUE(found(GST_OBJECT(webrtcbin_parts::rtx_sender(webrtc_)))) << "rtprtxsend";
    EXPECT_TRUE(found(GST_OBJECT(webrtcbin_parts::sctp_encoder(webrtc_)))) << "sctpenc";
    EXPECT_TRUE(found(GST_OBJECT(webrtcbin_parts::ice_sink(webrtc_)))) << "nicesink";
    const auto sources = webrtcbin_parts::ice_sources(webrtc_);
    EXPECT_FALSE(sources.empty()) << "nicesrc";
    for (GstElement* e : sources) gst_object_unref(e);
    EXPECT_TRUE(found(GST_OBJECT(webrtcbin_parts::payloader(branch_)))) << "the branch's payloader";
    // FEC encoders appear with the first packets, some time after SetUp returns. This waits up to
    // 300 × 10 ms, about three seconds, and stops as soon as both have been seen.
    for (int i = 0; i < 300 && (reds_ == 0 || parities_ == 0); ++i) g_usleep(10'000);
    EXPECT_EQ(reds_, 1) << "rtpredenc, as webrtcbin adds it";
    EXPECT_EQ(parities_, 1) << "rtpulpfecenc, as webrtcbin adds it";
}

// The TCP sockets found by local port are the connected ones: a listening socket on that port is
// not one, and a socket on another port is left alone.
TEST(WebrtcbinParts, TcpSocketsAreTheConnectedOnesOnTheGivenPorts) {
    // With the port left at zero, bind lets the kernel choose a free one, and getsockname then
    // reads it back into the address the client connects to.
    const int listener = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in at{};
    at.sin_family = AF_INET;
    at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&at), sizeof at), 0);
    ASSERT_EQ(listen(listener, 1), 0);
    socklen_t len = sizeof at;
    getsockname(listener, reinterpret_cast<sockaddr*>(&at), &len);
    const int client = socket(AF_INET, SOCK_STREAM, 0);
    // The kernel completes the connection from the listen backlog, so one thread can connect first
    // and accept afterwards.
    ASSERT_EQ(connect(client, reinterpret_cast<sockaddr*>(&at), sizeof at), 0);
    const int accepted = accept(listener, nullptr, nullptr);
    ASSERT_GE(accepted, 0);

    std::set<int> seen;
    // The port is wanted in host byte order. Listener and accepted socket share this local port,
    // while the client has it only as its remote port, so just the accepted one may be reported.
    webrtcbin_parts::for_each_tcp_socket({ntohs(at.sin_port)}, [&](int fd) { seen.insert(fd); });
    EXPECT_EQ(seen, std::set<int>{accepted});
    seen.clear();
    // None of the three sockets has local port 1, so the callback must not run for them.
    webrtcbin_parts::for_each_tcp_socket({1}, [&](int fd) { seen.insert(fd); });
    EXPECT_TRUE(seen.empty());
    for (int fd : {accepted, client, listener}) close(fd);
}

}  // namespace
}  // namespace kx::media
