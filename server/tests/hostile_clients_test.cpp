// Clients that do not play nice, against the real ApiServer and MatchService on loopback:
// parallel password guesses, a sign-in flood from many addresses, POSTs that give no body
// length, request heads that never end, one address holding many connections, a Range header
// asking for a file thousands of times, and forged X-Forwarded-For. Each is bounded in count;
// none asserts on speed.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <thread>
#include <vector>

#include "http/api_server.h"
#include "service/match_service.h"
#include "store/open_store.h"

namespace kx {
namespace {

using json = nlohmann::json;

struct RawReply {
    int status = 0;
    std::map<std::string, std::string> headers;  // names in lower case
    std::string body;
    std::string header(const std::string& name) const {
        const auto it = headers.find(name);
        return it == headers.end() ? "" : it->second;
    }
};

// One TCP connection that sends exactly the bytes given, optionally from a chosen loopback
// address, and reads answers framed by Content-Length.
class RawConnection {
public:
    RawConnection(int port, const std::string& from = "127.0.0.1") {
        fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
        const timeval limit{30, 0};  // a safety net only; answers are expected far sooner
        ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
        sockaddr_in local{};
        local.sin_family = AF_INET;
        ::inet_pton(AF_INET, from.c_str(), &local.sin_addr);
        ::bind(fd_, reinterpret_cast<sockaddr*>(&local), sizeof local);
        sockaddr_in remote{};
        remote.sin_family = AF_INET;
        remote.sin_port = htons(static_cast<uint16_t>(port));
        ::inet_pton(AF_INET, "127.0.0.1", &remote.sin_addr);
        connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&remote), sizeof remote) == 0;
    }
    ~RawConnection() { ::close(fd_); }
    RawConnection(const RawConnection&) = delete;
    RawConnection& operator=(const RawConnection&) = delete;

    bool connected() const { return connected_; }
    bool send(const std::string& bytes) {
        return ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL) ==
               static_cast<ssize_t>(bytes.size());
    }
    std::optional<RawReply> read_reply() {
        std::size_t head_end;
        while ((head_end = buffer_.find("\r\n\r\n")) == std::string::npos) {
            if (!fill()) return std::nullopt;
        }
        RawReply reply;
        const std::string head = buffer_.substr(0, head_end);
        buffer_.erase(0, head_end + 4);
        std::size_t line_end = head.find("\r\n");
        reply.status = std::atoi(head.substr(9, 3).c_str());
        while (line_end != std::string::npos) {
            const std::size_t next = head.find("\r\n", line_end + 2);
            const std::string line = head.substr(line_end + 2, next - line_end - 2);
            const std::size_t colon = line.find(':');
            std::string name = line.substr(0, colon);
            for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
            reply.headers[name] = line.substr(line.find_first_not_of(' ', colon + 1));
            line_end = next;
        }
        const std::size_t length = std::stoul(
            reply.header("content-length").empty() ? "0" : reply.header("content-length"));
        while (buffer_.size() < length) {
            if (!fill()) return std::nullopt;
        }
        reply.body = buffer_.substr(0, length);
        buffer_.erase(0, length);
        return reply;
    }
    // True when the server has closed its side (after the answers already read).
    bool closed_by_server() { return buffer_.empty() && !fill(); }
    // Waits up to `ms` for the server to close the connection; true when it did (and sent
    // nothing).
    bool closed_within(int ms) {
        pollfd p{fd_, POLLIN, 0};
        if (::poll(&p, 1, ms) != 1) return false;
        char byte;
        return ::recv(fd_, &byte, 1, MSG_DONTWAIT) <= 0;
    }

private:
    bool fill() {
        char chunk[4096];
        const ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
        if (n <= 0) return false;
        buffer_.append(chunk, static_cast<std::size_t>(n));
        return true;
    }

    int fd_ = -1;
    bool connected_ = false;
    std::string buffer_;
};

std::string login_request(const std::string& user, const std::string& password) {
    const std::string body = json{{"username", user}, {"password", password}}.dump();
    return "POST /api/login HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
           "Content-Length: " +
           std::to_string(body.size()) + "\r\n\r\n" + body;
}

class Hostile : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        accounts_ = open_memory_store().release();
        accounts_->add_users({{"carol", "Carol", hash_password("carol-pw"), 0, std::nullopt}});
    }
    static void TearDownTestSuite() { delete accounts_; }

    void start(SignInPolicy policy = {},
               const std::function<void(ApiServerOptions&)>& configure = {}) {
        service_ = std::make_unique<MatchService>(
            *accounts_, [this] { return now_.load(); }, 1.0, TimelineDurations{},
            Presence::kAbsenceLimit, policy);
        ApiServerOptions options;
        options.log = [this](const std::string& line) {
            std::lock_guard lock(log_mutex_);
            log_ += line + "\n";
        };
        if (configure) configure(options);
        server_ = std::make_unique<ApiServer>(*service_, options);
        port_ = server_->bind("127.0.0.1", 0);
        ASSERT_GT(port_, 0);
        thread_ = std::thread([this] { server_->run(); });
        for (int i = 0; i < 200 && !httplib::Client("127.0.0.1", port_).Get("/api/state"); ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    }
    void TearDown() override {
        if (server_) server_->stop();
        if (thread_.joinable()) thread_.join();
    }
    std::mutex log_mutex_;
    std::string log_;
    static Store* accounts_;
    // Held still, so budgets and limits do not refill while slow checks run.
    std::atomic<Millis> now_{1'000'000};
    std::unique_ptr<MatchService> service_;
    std::unique_ptr<ApiServer> server_;
    std::thread thread_;
    int port_ = 0;
};

Store* Hostile::accounts_ = nullptr;

TEST_F(Hostile, ParallelGuessesFromOneAddressGetNoMoreChecksThanTheLimit) {
    start();
    std::vector<std::thread> guessers;
    std::mutex m;
    std::map<int, int> statuses;
    std::atomic<int> without_retry_after{0};
    std::atomic<int> connected{0};
    for (int i = 0; i < 40; ++i) {
        guessers.emplace_back([&] {
            // All start together (the server closes a connection that stays silent for long).
            ++connected;
            while (connected < 40) std::this_thread::yield();
            RawConnection c(port_);
            c.send(login_request("carol", "guess"));
            const auto r = c.read_reply();
            std::lock_guard lock(m);
            ++statuses[r ? r->status : -1];
            if (r && r->status == 429 && std::atoi(r->header("retry-after").c_str()) < 1) {
                ++without_retry_after;
            }
        });
    }
    for (auto& t : guessers) t.join();
    EXPECT_EQ(statuses, (std::map<int, int>{{401, 5}, {429, 35}}));
    EXPECT_EQ(without_retry_after, 0);

    RawConnection right(port_);
    right.send(login_request("carol", "carol-pw"));
    const auto r = right.read_reply();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 429);
    EXPECT_GE(std::atoi(r->header("retry-after").c_str()), 50);
    EXPECT_NE(json::parse(r->body)["error"].get<std::string>().find("Try again in"),
              std::string::npos);
}

TEST_F(Hostile, ASignInFloodIsTurnedAwayAtOnceWhileTheServerKeepsAnswering) {
    start({.address_burst = 2, .running_checks = 1, .waiting_checks = 4});
    constexpr int kFlood = 64;
    struct Seen {
        int status = 0;
        int answers_before = 0;  // checked answers (401) already seen when this one came
        bool retry_after = false;
        bool closed = false;
    };
    std::vector<Seen> seen(kFlood);
    std::atomic<int> connected{0}, checked{0};
    std::atomic<bool> flooding{true};
    std::vector<std::thread> flood;
    for (int i = 0; i < kFlood; ++i) {
        flood.emplace_back([&, i] {
            ++connected;
            while (connected < kFlood) std::this_thread::yield();
            // Every client from an address of its own, so only the queue stands in the way.
            RawConnection c(port_, "127.0.0." + std::to_string(10 + i));
            c.send(login_request("ghost" + std::to_string(i), "made-up"));
            const auto r = c.read_reply();
            Seen& s = seen[i];
            s.status = r ? r->status : -1;
            s.answers_before = checked.load();
            if (s.status == 401) ++checked;
            s.retry_after = r && std::atoi(r->header("retry-after").c_str()) >= 1;
            s.closed = r && r->header("connection") == "close" && c.closed_by_server();
        });
    }
    // Fresh connections to the public probe are answered throughout.
    std::map<int, int> probes;
    std::thread prober([&] {
        while (flooding) {
            httplib::Client c("127.0.0.1", port_);
            c.set_keep_alive(false);
            const auto r = c.Get("/api/state");
            ++probes[r ? r->status : -1];
        }
    });
    for (auto& t : flood) t.join();
    flooding = false;
    prober.join();

    int busy = 0, busy_before_any_check = 0;
    for (const Seen& s : seen) {
        ASSERT_TRUE(s.status == 401 || s.status == 503) << s.status;
        if (s.status != 503) continue;
        ++busy;
        if (s.answers_before == 0) ++busy_before_any_check;
        EXPECT_TRUE(s.retry_after);
        EXPECT_TRUE(s.closed) << "a refused client's connection is closed";
    }
    EXPECT_GT(busy, 0);
    EXPECT_LT(busy, kFlood);
    EXPECT_GT(busy_before_any_check, 0) << "the busy answers do not wait for the checks";
    EXPECT_EQ(probes.size(), 1u);
    EXPECT_GT(probes[200], 0);

    // One address spends its budget, then is told when to come back.
    std::vector<int> statuses;
    for (int i = 0; i < 3; ++i) {
        RawConnection c(port_, "127.0.0.5");
        c.send(login_request("ghost", "made-up"));
        const auto r = c.read_reply();
        statuses.push_back(r ? r->status : -1);
        if (i == 2) EXPECT_EQ(r->header("retry-after"), "2");
    }
    EXPECT_EQ(statuses, (std::vector<int>{401, 401, 429}));
    // A name that no account can have costs nothing and says why.
    RawConnection c(port_, "127.0.0.5");
    c.send(login_request(std::string(1000, 'x'), "made-up"));
    const auto impossible = c.read_reply();
    ASSERT_TRUE(impossible);
    EXPECT_EQ(impossible->status, 400);
    EXPECT_NE(impossible->body.find("1 to 64"), std::string::npos);
}

TEST_F(Hostile, PostsWithoutABodyLengthHaveAnEmptyBody) {
    start();
    httplib::Client client("127.0.0.1", port_);
    const auto signed_in = client.Post(
        "/api/login", R"({"username":"carol","password":"carol-pw"})", "application/json");
    ASSERT_TRUE(signed_in);
    ASSERT_EQ(signed_in->status, 200);
    const std::string token = json::parse(signed_in->body)["token"];
    const std::string auth = "Authorization: Bearer " + token + "\r\n";

    // One kept-alive connection: each request is answered as soon as its head is in, and the
    // next one is read from where it ends.
    RawConnection c(port_);
    const struct {
        std::string request;
        int status;
    } rows[] = {
        {"POST /api/demo HTTP/1.1\r\nHost: x\r\n" + auth + "\r\n", 200},
        {"POST /api/demo/stop HTTP/1.1\r\nHost: x\r\n" + auth + "\r\n", 200},
        {"POST /api/slot HTTP/1.1\r\nHost: x\r\n" + auth + "\r\n", 400},
        {"POST /api/login HTTP/1.1\r\nHost: x\r\n\r\n", 400},
        {"POST /api/logout HTTP/1.1\r\nHost: x\r\n" + auth + "\r\n", 200},
        {"GET /api/me HTTP/1.1\r\nHost: x\r\n" + auth + "\r\n", 401},
    };
    for (const auto& row : rows) {
        const std::string line = row.request.substr(0, row.request.find('\r'));
        ASSERT_TRUE(c.send(row.request)) << line;
        const auto r = c.read_reply();
        ASSERT_TRUE(r) << line;
        EXPECT_EQ(r->status, row.status) << line << ": " << r->body;
        EXPECT_TRUE(json::parse(r->body, nullptr, false).is_object()) << line;
    }

    // A transfer coding other than chunked cannot be framed: refused, and the connection ends.
    RawConnection coded(port_);
    coded.send("POST /api/slot HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: gzip\r\n" + auth + "\r\n");
    const auto refused = coded.read_reply();
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->status, 400);
    EXPECT_TRUE(coded.closed_by_server());
}

// A head sent a line a second never ends: the deadline covers the whole head, not each read,
// and a kept-alive connection that stays silent is closed after its own, longer wait.
TEST_F(Hostile, SlowHeadsAreCutAtTheirDeadline) {
    start({}, [](ApiServerOptions& o) {
        o.deadlines.head = std::chrono::milliseconds(1'000);
        o.deadlines.idle = std::chrono::milliseconds(1'500);
    });
    RawConnection slow(port_);
    ASSERT_TRUE(slow.send("GET /api/state HTTP/1.1\r\nHost: x\r\n"));
    int lines = 0;
    for (; lines < 40 && !slow.closed_within(250); ++lines) {
        slow.send("X-Slow-" + std::to_string(lines) + ": 1\r\n");
    }
    EXPECT_LT(lines, 40) << "still open after 10 s of one header line each 250 ms";
    EXPECT_GE(lines, 2) << "cut before its deadline";

    // Silent from the start: the wait for the first byte is part of the head's time.
    RawConnection silent(port_);
    EXPECT_TRUE(silent.closed_within(10'000));

    // A kept-alive connection is answered, then closed only after its idle time.
    RawConnection idle(port_);
    idle.send("GET /api/state HTTP/1.1\r\nHost: x\r\n\r\n");
    const auto first = idle.read_reply();
    ASSERT_TRUE(first);
    EXPECT_EQ(first->status, 200);
    EXPECT_FALSE(idle.closed_within(1'100)) << "idle time is longer than the head's";
    idle.send("GET /api/state HTTP/1.1\r\nHost: x\r\n\r\n");
    const auto second = idle.read_reply();
    ASSERT_TRUE(second);
    EXPECT_EQ(second->status, 200);
    EXPECT_TRUE(idle.closed_within(10'000));
}

// One address holds its cap of connections that never finish their heads (more than the
// server has workers): its next connection is closed at once, while another address and a
// real user are served, and the held connections are never dropped to make room.
TEST_F(Hostile, AnAddressAtItsConnectionCapIsRefusedWhileOthersAreServed) {
    constexpr int kCap = 60;
    start({}, [](ApiServerOptions& o) {
        o.connections_per_address = kCap;
        o.threads = 8;
    });
    std::vector<std::unique_ptr<RawConnection>> held;
    for (int i = 0; i < kCap; ++i) {
        held.push_back(std::make_unique<RawConnection>(port_, "127.0.0.7"));
        ASSERT_TRUE(held.back()->connected());
        ASSERT_TRUE(held.back()->send("GET /api/state HTTP/1.1\r\nHost: x\r\n"));
    }
    // The server takes the connections in order: once a probe from elsewhere is answered, the
    // held ones have all been counted.
    RawConnection probe(port_, "127.0.0.8");
    probe.send("GET /api/state HTTP/1.1\r\nHost: x\r\n\r\n");
    const auto other = probe.read_reply();
    ASSERT_TRUE(other);
    EXPECT_EQ(other->status, 200) << "another address is served";

    RawConnection refused(port_, "127.0.0.7");
    ASSERT_TRUE(refused.connected()) << "the kernel accepts; the server closes";
    refused.send("GET /api/state HTTP/1.1\r\nHost: x\r\n\r\n");
    EXPECT_TRUE(refused.closed_within(10'000)) << "over the cap: closed without an answer";

    httplib::Client user("127.0.0.1", port_);
    const auto signed_in = user.Post("/api/login", R"({"username":"carol","password":"carol-pw"})",
                                     "application/json");
    ASSERT_TRUE(signed_in);
    EXPECT_EQ(signed_in->status, 200) << "a real user signs in meanwhile";

    for (int i = 0; i < kCap; ++i) {
        ASSERT_TRUE(held[i]->send("\r\n"));
        const auto r = held[i]->read_reply();
        ASSERT_TRUE(r) << "held connection " << i << " was dropped";
        EXPECT_EQ(r->status, 200);
    }
    held.clear();
    // Their places are free again once the server has seen them close.
    std::optional<RawReply> after;
    for (int i = 0; i < 100 && !after; ++i) {
        RawConnection c(port_, "127.0.0.7");
        c.send("GET /api/state HTTP/1.1\r\nHost: x\r\n\r\n");
        after = c.read_reply();
        if (!after) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    ASSERT_TRUE(after);
    EXPECT_EQ(after->status, 200);
}

// Page files are served whole: a Range header, however many ranges it names, is ignored.
TEST_F(Hostile, ARangeHeaderNeverMultipliesAPageFile) {
    namespace fs = std::filesystem;
    char tmpl[] = "/tmp/kx-ui-XXXXXX";
    const fs::path root = ::mkdtemp(tmpl);
    const std::string script(23'000, 'x');
    std::ofstream(root / "app.js") << script;
    start({}, [&](ApiServerOptions& o) { o.ui_dir = root.string(); });
    std::string ranges = "bytes=0-";
    for (int i = 0; i < 1'500; ++i) ranges += ",0-";
    for (const std::string& range :
         {std::string("bytes=0-9"), std::string("bytes=5-,0-4"), ranges}) {
        RawConnection c(port_);
        c.send("GET /app.js HTTP/1.1\r\nHost: x\r\nRange: " + range + "\r\n\r\n");
        const auto r = c.read_reply();
        ASSERT_TRUE(r) << range.substr(0, 20);
        EXPECT_EQ(r->status, 200) << range.substr(0, 20);
        EXPECT_EQ(r->body.size(), script.size()) << range.substr(0, 20);
        EXPECT_EQ(r->header("content-range"), "");
    }
    fs::remove_all(root);
}

// Only a trusted proxy names the client: the sign-in budget then counts per forwarded client,
// and a forged header from anyone else changes nothing.
TEST_F(Hostile, OnlyATrustedProxyNamesTheClient) {
    start({.address_burst = 1},
          [](ApiServerOptions& o) { o.trusted_proxies = {*parse_network("127.0.0.1")}; });
    const auto sign_in = [&](const std::string& from, const std::string& forwarded) {
        const std::string body = json{{"username", "ghost"}, {"password", "x"}}.dump();
        RawConnection c(port_, from);
        c.send("POST /api/login HTTP/1.1\r\nHost: x\r\n" +
               (forwarded.empty() ? "" : "X-Forwarded-For: " + forwarded + "\r\n") +
               "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body);
        const auto r = c.read_reply();
        return r ? r->status : -1;
    };
    // Two clients behind the proxy: a budget each.
    EXPECT_EQ(sign_in("127.0.0.1", "203.0.113.1"), 401);
    EXPECT_EQ(sign_in("127.0.0.1", "203.0.113.1"), 429);
    EXPECT_EQ(sign_in("127.0.0.1", "198.51.100.1, 203.0.113.2"), 401);
    EXPECT_EQ(sign_in("127.0.0.1", "203.0.113.2"), 429) << "the right-most entry is the client";
    // A malformed header leaves the proxy's own address, with a budget of its own.
    EXPECT_EQ(sign_in("127.0.0.1", "203.0.113.3, junk"), 401);
    EXPECT_EQ(sign_in("127.0.0.1", ""), 429);
    // From an untrusted address the header is ignored: a new forged name each time gets nothing.
    EXPECT_EQ(sign_in("127.0.0.44", "203.0.113.50"), 401);
    EXPECT_EQ(sign_in("127.0.0.44", "203.0.113.51"), 429);
    std::lock_guard lock(log_mutex_);
    EXPECT_NE(log_.find("POST /api/login 401 "), std::string::npos);
    EXPECT_NE(log_.find(" client 203.0.113.2\n"), std::string::npos) << log_;
    EXPECT_NE(log_.find(" client 127.0.0.44\n"), std::string::npos) << log_;
}

}  // namespace
}  // namespace kx
