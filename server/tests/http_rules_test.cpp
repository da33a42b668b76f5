// The plain rules under the HTTP edge: who the client is behind a proxy, how many connections
// an address may hold, and when a connection's step must be done.
#include <gtest/gtest.h>

#include "http/client_address.h"
#include "http/connection_counter.h"
#include "http/connection_deadline.h"

namespace kx {
namespace {

// A text that does not parse is reported by name and left out, so one typo fails the test without
// an empty optional being read. It uses EXPECT because gtest's fatal ASSERT macros cannot stand in
// a function that returns a value.
TrustedProxies proxies(std::initializer_list<const char*> texts) {
    std::vector<IpNetwork> networks;
    for (const char* t : texts) {
        const auto n = parse_network(t);
        EXPECT_TRUE(n) << t;
        if (n) networks.push_back(*n);
    }
    return TrustedProxies(std::move(networks));
}

TEST(TrustedProxyNetworks, ParseAddressesAndPrefixesAndRefuseTheRest) {
    for (const char* good : {"10.0.0.1", "10.0.0.0/8", "0.0.0.0/0", "192.168.1.7/32", "::1",
                             "2001:db8::/32", "fe80::1/128", "::/0", "::ffff:10.0.0.1"}) {
        EXPECT_TRUE(parse_network(good)) << good;
    }
    // Near misses of the accepted forms: 33 and 129 are one past the 32 and 128 bits of an
    // address, 256 is one past an octet. A trailing space is refused here although the header test
    // accepts spaces around an entry, so trimming is not this parser's rule.
    for (const char* bad : {"", "10.0.0", "10.0.0.1/33", "10.0.0.1/", "10.0.0.1/-1", "::1/129",
                            "10.0.0.256", "example.com", "10.0.0.1/8x", "[::1]", "::1%lo",
                            "10.0.0.1 ", "10.0.0.0/08/1", "1.2.3.4:80"}) {
        EXPECT_FALSE(parse_network(bad)) << bad;
    }
    // A /8 compares the first octet only, a /48 the first three groups. So 2001:db8:1:ffff::1 is
    // inside and 2001:db8:2::1 outside.
    const TrustedProxies p = proxies({"10.1.2.3/8", "2001:db8:1::/48"});
    EXPECT_TRUE(p.trusts("10.200.0.1")) << "host bits past the prefix are ignored";
    EXPECT_TRUE(p.trusts("::ffff:10.9.9.9")) << "an IPv4 peer seen on an IPv6 socket";
    EXPECT_TRUE(p.trusts("2001:db8:1:ffff::1"));
    EXPECT_FALSE(p.trusts("2001:db8:2::1"));
    EXPECT_FALSE(p.trusts("11.0.0.1"));
    EXPECT_FALSE(p.trusts("garbage"));
}

TEST(ForwardedFor, OnlyATrustedPeerNamesTheClient) {
    const TrustedProxies p = proxies({"127.0.0.1", "10.0.0.0/8", "fd00::/8"});
    const std::string overlong = "1.2.3.4" + std::string(kMaxForwardedForBytes, ' ');
    const struct {
        const char* peer;
        // One element for each time the header was sent; two elements must read as one chain, in
        // order.
        std::vector<std::string_view> header;
        const char* client;
        const char* why;
    } rows[] = {
        {"127.0.0.1", {}, "127.0.0.1", "trusted, no header"},
        {"127.0.0.1", {""}, "127.0.0.1", "trusted, empty header"},
        {"127.0.0.1", {"203.0.113.9"}, "203.0.113.9", "trusted, one entry"},
        {"127.0.0.1", {" 203.0.113.9 "}, "203.0.113.9", "spaces around an entry"},
        {"127.0.0.1", {"198.51.100.1, 203.0.113.9"}, "203.0.113.9", "the right-most is nearest"},
        {"127.0.0.1", {"203.0.113.9, 10.0.0.5"}, "203.0.113.9", "a trusted hop is skipped"},
        {"127.0.0.1", {"203.0.113.9", "10.0.0.5"}, "203.0.113.9", "the header sent twice"},
        {"127.0.0.1", {"10.0.0.7, 10.0.0.5"}, "10.0.0.7", "all trusted: the farthest"},
        {"127.0.0.1", {"2001:db8::1"}, "2001:db8::1", "IPv6 entry"},
        {"127.0.0.1", {"2001:DB8:0::1"}, "2001:db8::1", "IPv6 in its canonical form"},
        {"127.0.0.1", {"::ffff:203.0.113.9"}, "203.0.113.9", "mapped IPv4 as IPv4"},
        {"fd00::2", {"203.0.113.9"}, "203.0.113.9", "an IPv6 proxy"},
        {"127.0.0.1", {"not-an-address"}, "127.0.0.1", "garbage"},
        {"127.0.0.1", {"203.0.113.9, junk"}, "127.0.0.1", "one bad entry spoils the chain"},
        {"127.0.0.1", {"203.0.113.9,"}, "127.0.0.1", "an empty entry"},
        {"127.0.0.1", {"203.0.113.9:5000"}, "127.0.0.1", "a port is not an address"},
        {"127.0.0.1", {"unknown"}, "127.0.0.1", "the word some proxies send"},
        {"127.0.0.1", {overlong}, "127.0.0.1", "overlong"},
        {"192.0.2.50", {"203.0.113.9"}, "192.0.2.50", "untrusted peer: header ignored"},
        {"192.0.2.50", {"10.0.0.5"}, "192.0.2.50", "untrusted peer naming a proxy"},
        {"::ffff:192.0.2.50", {"203.0.113.9"}, "192.0.2.50", "untrusted mapped peer"},
        {"2001:db8::7", {"203.0.113.9"}, "2001:db8::7", "untrusted IPv6 peer"},
    };
    for (const auto& row : rows) {
        EXPECT_EQ(p.client_of(row.peer, row.header), row.client) << row.why;
    }
    // Without any trusted proxy nobody can name another address.
    EXPECT_EQ(TrustedProxies().client_of("127.0.0.1", {"203.0.113.9"}), "127.0.0.1");
}

TEST(ListeningAddress, LoopbackOnlyWhereNoNetworkReachesIt) {
    for (const char* host : {"127.0.0.1", "127.1.2.3", "::1", "localhost"}) {
        EXPECT_TRUE(is_loopback_host(host)) << host;
    }
    for (const char* host : {"0.0.0.0", "::", "192.168.1.10", "10.0.0.1", "example.org"}) {
        EXPECT_FALSE(is_loopback_host(host)) << host;
    }
}

TEST(ConnectionCounter, CapsEachAddressAndTheTotalWithoutDroppingAnyone) {
    ConnectionCounter c(/*per_address=*/2, /*total=*/5);
    EXPECT_TRUE(c.open("192.0.2.1"));
    EXPECT_TRUE(c.open("::ffff:192.0.2.1")) << "the same client seen on an IPv6 socket";
    EXPECT_FALSE(c.open("192.0.2.1")) << "third from one address";
    EXPECT_EQ(c.open_from("192.0.2.1"), 2u);
    EXPECT_TRUE(c.open("2001:db8:1:2::1"));
    EXPECT_TRUE(c.open("2001:db8:1:2:ffff::9"));
    EXPECT_FALSE(c.open("2001:db8:1:2::abcd")) << "an IPv6 /64 counts as one address";
    EXPECT_TRUE(c.open("2001:db8:1:3::1")) << "the next /64 is another";
    EXPECT_FALSE(c.open("198.51.100.1")) << "the total is reached";
    EXPECT_FALSE(c.open("198.51.100.1", false)) << "also for a trusted proxy";
    EXPECT_EQ(c.open_total(), 5u);

    c.close("192.0.2.1");
    EXPECT_TRUE(c.open("198.51.100.1", false)) << "a proxy's connections count in the total only";
    EXPECT_EQ(c.open_from("198.51.100.1"), 0u);
    c.close("198.51.100.1", false);
    EXPECT_TRUE(c.open("192.0.2.1")) << "a closed connection frees its place";
    // 2001:db8:1:2::2 was never opened: it gives back the place taken by 2001:db8:1:2:ffff::9, as
    // both share a /64. These five closes match the five connections still open.
    for (const char* a :
         {"192.0.2.1", "192.0.2.1", "2001:db8:1:2::1", "2001:db8:1:2::2", "2001:db8:1:3::1"}) {
        c.close(a);
    }
    EXPECT_EQ(c.open_total(), 0u);
    EXPECT_EQ(c.tracked(), 0u) << "no memory kept for addresses that left";
}

TEST(ConnectionDeadline, EachStepHasOneDeadlineWhateverTheReads) {
    using namespace std::chrono_literals;
    using Step = ConnectionDeadline::Step;
    DeadlinePolicy policy;
    policy.head = 10s;
    policy.body = 8s;
    policy.idle = 30s;
    policy.answer = 5s;
    policy.linger = 2s;
    const auto t0 = ConnectionDeadline::Clock::time_point{} + 1000s;
    ConnectionDeadline d(policy, t0);
    EXPECT_EQ(d.at(), t0 + 10s) << "a new connection's silence counts toward its head";
    d.first_byte(t0 + 9s);
    EXPECT_EQ(d.step(), Step::Head);
    EXPECT_EQ(d.at(), t0 + 10s) << "a late first byte buys no time";
    d.first_byte(t0 + 9s);
    EXPECT_EQ(d.at(), t0 + 10s);
    // The body's 8 s run from the moment the head was read, giving 17.5 s; counted from the head's
    // own deadline they would give 18 s.
    d.head_read(t0 + 9500ms);
    EXPECT_EQ(d.at(), t0 + 9500ms + 8s);
    d.handling();
    EXPECT_EQ(d.at(), ConnectionDeadline::Clock::time_point::max()) << "our own work is not cut";
    d.answering(t0 + 12s);
    EXPECT_EQ(d.at(), t0 + 17s);
    d.answered(t0 + 13s);
    EXPECT_EQ(d.step(), Step::KeptAlive);
    EXPECT_EQ(d.at(), t0 + 43s);
    d.first_byte(t0 + 40s);
    EXPECT_EQ(d.at(), t0 + 50s) << "a kept-alive connection's head starts with its request";
    // Lingering replaces the head's deadline of 50 s, even with an earlier one: 41 s plus 2 s.
    d.lingering(t0 + 41s);
    EXPECT_EQ(d.at(), t0 + 43s);
}

}  // namespace
}  // namespace kx
