/*
 * Runs session descriptions through answer_candidates and checks which ICE candidates survive,
 * with what address and rank, and that the text around them stays put. Each test cuts the result
 * into its candidate lines, then picks fields out of a line by counting spaces, so the helpers
 * rely on the standard field order: foundation, component, transport, priority, address, port. The
 * tests share only the constant kGathered. The expected lists are in output order, so a wrong
 * ranking fails them as surely as a wrong address.
 */
#include "media/answer_candidates.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace kx::media {
namespace {

// The candidate lines of a text, in order.
std::vector<std::string> candidates(const std::string& sdp) {
    std::vector<std::string> out;
    std::size_t at = 0;
    while ((at = sdp.find("a=candidate:", at)) != std::string::npos) {
        const auto end = sdp.find("\r\n", at);
        out.push_back(sdp.substr(at, end - at));
        // The search resumes at the line's end. If the last line had no CRLF, at would become
        // npos, the next find would fail and the loop would still end.
        at = end;
    }
    return out;
}

// What the ICE agent gathers on a machine with one IPv4 and one IPv6 address: UDP, TCP active
// (port 9: it opens connections itself) and TCP passive (it listens) on each.
const std::string kGathered =
    "v=0\r\no=- 1 0 IN IP4 0.0.0.0\r\ns=-\r\nt=0 0\r\na=group:BUNDLE video0 application1\r\n"
    "m=video 9 UDP/TLS/RTP/SAVPF 96\r\nc=IN IP4 0.0.0.0\r\na=mid:video0\r\n"
    "a=candidate:1 1 UDP 2015363327 10.0.0.5 40000 typ host\r\n"
    "a=candidate:2 1 TCP 1015021823 10.0.0.5 9 typ host tcptype active\r\n"
    "a=candidate:3 1 TCP 1010827519 10.0.0.5 40001 typ host tcptype passive\r\n"
    "a=candidate:4 1 UDP 2015363583 2001:db8::5 40002 typ host\r\n"
    "a=candidate:5 1 TCP 1015022079 2001:db8::5 9 typ host tcptype active\r\n"
    "a=candidate:6 1 TCP 1010827775 2001:db8::5 40003 typ host tcptype passive\r\n"
    "a=end-of-candidates\r\n"
    "m=application 9 UDP/DTLS/SCTP webrtc-datachannel\r\na=mid:application1\r\n";

unsigned long priority(const std::string& line) {
    std::size_t at = 0;
    for (int i = 0; i < 3; ++i) at = line.find(' ', at) + 1;
    return std::stoul(line.substr(at));
}
std::string where(const std::string& line) {  // transport, address and port
    std::size_t at = 0;
    for (int i = 0; i < 2; ++i) at = line.find(' ', at) + 1;
    std::string out = line.substr(at, line.find(' ', at) - at);
    for (int i = 0; i < 2; ++i) at = line.find(' ', at) + 1;
    const auto end = line.find(" typ");
    return out + " " + line.substr(at, end - at);
}

TEST(AnswerCandidates, KeepsUdpAndPassiveTcpWithUdpRankedFirst) {
    struct Case {
        const char* name;
        std::vector<std::string> public_addresses;
        std::vector<std::string> expected;  // transport address port, in order
    };
    const std::vector<Case> cases = {
        {"no public address: the agent's own addresses",
         {},
         {"UDP 2001:db8::5 40002", "UDP 10.0.0.5 40000", "TCP 2001:db8::5 40003",
          "TCP 10.0.0.5 40001"}},
        {"an IPv4 public address replaces the IPv4 candidates' address, same ports",
         {"203.0.113.7"},
         {"UDP 2001:db8::5 40002", "UDP 203.0.113.7 40000", "TCP 2001:db8::5 40003",
          "TCP 203.0.113.7 40001"}},
        {"one of each family",
         {"203.0.113.7", "2001:db8:ffff::1"},
         {"UDP 2001:db8:ffff::1 40002", "UDP 203.0.113.7 40000", "TCP 2001:db8:ffff::1 40003",
          "TCP 203.0.113.7 40001"}},
        {"two IPv4 public addresses: a candidate for each",
         {"203.0.113.7", "198.51.100.9"},
         {"UDP 2001:db8::5 40002", "UDP 203.0.113.7 40000", "UDP 198.51.100.9 40000",
          "TCP 2001:db8::5 40003", "TCP 203.0.113.7 40001", "TCP 198.51.100.9 40001"}},
    };
    for (const Case& c : cases) {
        // Names the case in each failure inside the loop, since most of the checks below do not
        // print it.
        SCOPED_TRACE(c.name);
        const std::string out = answer_candidates(kGathered, c.public_addresses);
        const auto lines = candidates(out);
        std::vector<std::string> got;
        for (const auto& l : lines) got.push_back(where(l));
        EXPECT_EQ(got, c.expected);
        for (const auto& l : lines) EXPECT_EQ(l.find("active"), std::string::npos) << l;
        for (const auto& l : lines)
            if (l.find(" TCP ") != std::string::npos)
                EXPECT_NE(l.find("typ host tcptype passive"), std::string::npos) << l;
        // Strictly falling priorities, and every UDP one above every TCP one by the type
        // preference alone, as a browser pairing them with its own candidates sees it.
        for (std::size_t i = 1; i < lines.size(); ++i)
            EXPECT_GT(priority(lines[i - 1]), priority(lines[i])) << lines[i];
        // ICE keeps the type preference in the top 8 bits of a priority. The gathered values shift
        // down to 120 for UDP and 60 for passive TCP, so 126 and 40 show that both were rewritten.
        for (const auto& l : lines)
            EXPECT_EQ(priority(l) >> 24, l.find(" UDP ") != std::string::npos ? 126u : 40u) << l;
        // Nothing else moves: the candidates stay where they were, before end-of-candidates.
        EXPECT_NE(out.find("a=mid:video0\r\na=candidate:"), std::string::npos);
        EXPECT_NE(out.find("passive\r\na=end-of-candidates\r\nm=application 9 UDP/DTLS/SCTP "
                           "webrtc-datachannel\r\na=mid:application1\r\n"),
                  std::string::npos);
        EXPECT_TRUE(out.starts_with("v=0\r\no=- 1 0 IN IP4 0.0.0.0\r\n"));
    }
}

TEST(AnswerCandidates, EachSectionIsRewrittenAloneAndOddLinesGo) {
    const std::string sdp =
        "v=0\r\n"
        "m=video 9 UDP/TLS/RTP/SAVPF 96\r\n"
        "a=candidate:3 1 TCP 1010827519 10.0.0.5 40001 typ host tcptype passive\r\n"
        "a=candidate:1 1 UDP 2015363327 10.0.0.5 40000 typ host\r\n"
        "a=candidate:7 1 SCTP 5 10.0.0.5 40009 typ host\r\n"  // unknown transport
        "a=candidate:8 1 TCP 5 10.0.0.5 40010 typ host\r\n"   // TCP without a type
        "a=candidate:9 1 TCP 5 10.0.0.5 40011 typ host tcptype so\r\n"
        "a=candidate:x 1 UDP nine 10.0.0.5 40012 typ host\r\n"  // priority not a number
        "a=candidate:broken\r\n"
        "a=candidate:1 1 UDP 2015363327 10.0.0.5 40000 typ host\r\n"  // the same again
        "m=application 9 UDP/DTLS/SCTP webrtc-datachannel\r\n"
        "a=candidate:4 1 UDP 2015363327 10.0.0.5 40004 typ host\r\n";
    // Of the eight candidate lines in the video section two survive: the repeated UDP line counts
    // once, and UDP moves ahead of the TCP line that stood first. The UDP line of the second
    // section still comes last, because ranking does not cross an m= line.
    const auto lines = candidates(answer_candidates(sdp, {}));
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(where(lines[0]), "UDP 10.0.0.5 40000");
    EXPECT_EQ(where(lines[1]), "TCP 10.0.0.5 40001");
    EXPECT_EQ(where(lines[2]), "UDP 10.0.0.5 40004");
    // With no candidate to rewrite, a public address adds none and the text comes back unchanged.
    EXPECT_EQ(answer_candidates("v=0\r\nm=video 9 RTP/AVP 96\r\n", {"203.0.113.7"}),
              "v=0\r\nm=video 9 RTP/AVP 96\r\n");
}

TEST(AnswerCandidates, PublicAddressesStandOnlyForHostCandidates) {
    const std::string sdp =
        "v=0\r\nm=video 9 UDP/TLS/RTP/SAVPF 96\r\n"
        "a=candidate:1 1 UDP 2015363327 10.0.0.5 40000 typ host\r\n"
        "a=candidate:2 1 UDP 1677729535 198.51.100.1 50000 typ srflx raddr 10.0.0.5 rport "
        "40000\r\n";
    const auto lines = candidates(answer_candidates(sdp, {"203.0.113.7"}));
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(where(lines[0]), "UDP 203.0.113.7 40000");
    EXPECT_EQ(where(lines[1]), "UDP 198.51.100.1 50000");
    // Only the candidate's own address is ever replaced; the related address of a reflexive one
    // stays as gathered.
    EXPECT_NE(lines[1].find("raddr 10.0.0.5 rport 40000"), std::string::npos);
}

}  // namespace
}  // namespace kx::media
