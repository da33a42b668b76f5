// Requests per second and latency percentiles of GET /api/lobby: the real ApiServer and
// MatchService in a child process on a free loopback port (so its threads, descriptors and
// memory can be read from /proc), eight client threads, each signed in as its own user and
// holding one keep-alive connection. Bounded in requests and in time. Measured quiet, while 64
// clients (each from its own loopback address) keep signing in with made-up names, while 64 keep
// signing in with wrong passwords for real names, and under three attacks on the connections
// themselves: 1,000 slow request heads from 32 addresses, 300 from one address, and 1,000 idle
// keep-alive connections. In every phase a fresh client asks GET /api/state every 20 ms and a
// real user signs in once a second. After an attack its clients fall silent (sockets kept open)
// and the time until the server's descriptors are back to idle is measured. The accounts and
// sessions are in a SQLite file (the default store), or in --database. Last, the cost of the
// session check a request makes: the cache's look-up, and the store's (a token the cache does
// not know, or a refresh), in SQLite and in a PostgreSQL that tests/postgres/pg-cluster.sh starts.
//
//   bench_server_http [--clients N] [--requests-per-client N] [--seconds S] [--flood N]
//                     [--attacks-only 1] [--database FILE|URL] [--session-checks-only 1]
#include <httplib.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "attack_clients.h"
#include "flood_clients.h"
#include "http/api_server.h"
#include "service/match_service.h"
#include "store/open_store.h"
#include "store/session_cache.h"

namespace {

using Clock = std::chrono::steady_clock;

kx::Millis steady_ms() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now().time_since_epoch())
        .count();
}

double percentile(std::vector<double>& sorted, double p) {
    if (sorted.empty()) return 0;
    const auto i = static_cast<std::size_t>(p * static_cast<double>(sorted.size() - 1) + 0.5);
    return sorted[std::min(i, sorted.size() - 1)];
}

struct ProcessFigures {
    long threads = 0;
    long descriptors = 0;
    long rss_kb = 0;
};

ProcessFigures read_process(pid_t pid) {
    ProcessFigures f;
    const std::string dir = "/proc/" + std::to_string(pid);
    std::ifstream status(dir + "/status");
    for (std::string line; std::getline(status, line);) {
        if (line.rfind("Threads:", 0) == 0) f.threads = std::atol(line.c_str() + 8);
        if (line.rfind("VmRSS:", 0) == 0) f.rss_kb = std::atol(line.c_str() + 6);
    }
    std::error_code ec;
    for (auto it = std::filesystem::directory_iterator(dir + "/fd", ec);
         !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
        ++f.descriptors;
    }
    return f;
}

// The server in a child process: made after fork, so none of its threads exist in the parent.
// Writes its port to `port_pipe` and serves until SIGTERM.
[[noreturn]] void serve_in_child(const std::string& database, int port_pipe) {
    sigset_t stop_signals;
    sigemptyset(&stop_signals);
    sigaddset(&stop_signals, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);
    signal(SIGPIPE, SIG_IGN);
    const std::unique_ptr<kx::Store> store = kx::open_store(database);
    kx::MatchService service(*store, steady_ms);
    std::atomic<long> log_lines{0};
    kx::ApiServerOptions options;
    // Lines are formatted as in the real server but not written, so a terminal's speed does not
    // enter the figures.
    options.log = [&](const std::string&) { ++log_lines; };
    kx::ApiServer server(service, options);
    const int port = server.bind("127.0.0.1", 0);
    (void)!::write(port_pipe, &port, sizeof port);
    ::close(port_pipe);
    if (port <= 0) std::_Exit(1);
    std::thread serving([&] { server.run(); });
    std::thread watch([&] { service.run_session_watch(std::chrono::milliseconds(1000)); });
    int sig = 0;
    sigwait(&stop_signals, &sig);
    server.stop();
    serving.join();
    service.stop_session_watch();
    watch.join();
    std::_Exit(0);
}

// Microseconds per session check, over `rounds` checks of `tokens` sessions.
double check_us(const std::function<void(const std::string&)>& check,
                const std::vector<std::string>& tokens, int rounds) {
    const auto t0 = Clock::now();
    for (int r = 0; r < rounds; ++r)
        for (const auto& t : tokens) check(t);
    const double us = std::chrono::duration<double, std::micro>(Clock::now() - t0).count();
    return us / (static_cast<double>(rounds) * static_cast<double>(tokens.size()));
}

// The session check of one request: a cached one, and one that asks the store.
void print_session_check(const std::string& name, kx::Store& store) {
    store.add_users({{"checker", "Checker", "$argon2id$stand-in", 0, std::nullopt}});
    kx::SessionCache cache(store);
    std::vector<std::string> tokens;
    for (int i = 0; i < 32; ++i) tokens.push_back(cache.issue({"checker", "Checker"}));
    const double cached = check_us([&](const std::string& t) { cache.find(t); }, tokens, 2000);
    std::vector<std::string> digests;
    for (const auto& t : tokens) digests.push_back(kx::SessionCache::digest_hex(t));
    const double stored = check_us([&](const std::string& d) { store.session(d); }, digests, 100);
    const double changes = check_us([&](const std::string&) { store.changes(); }, {""}, 2000);
    std::printf(
        "%-10s  cached %.2f us, from the store %.1f us; the watch's poll of the change "
        "counter %.1f us (once a second)\n",
        name.c_str(), cached, stored, changes);
}

int session_check_figures() {
    std::printf("\nsession check per request (32 sessions; %d cached checks, %d from the store):\n",
                2000 * 32, 100 * 32);
    const std::string dir = "/tmp/kx-bench-store-" + std::to_string(::getpid());
    std::filesystem::create_directories(dir);
    print_session_check("SQLite", *kx::open_store(dir + "/kestrix.db"));
    std::filesystem::remove_all(dir);
    const std::string cluster = "/tmp/kx-bench-pg-" + std::to_string(::getpid());
    FILE* pipe = ::popen((std::string(KX_PG_CLUSTER) + " start " + cluster).c_str(), "r");
    char url[512] = {};
    const bool got = pipe != nullptr && std::fgets(url, sizeof url, pipe) != nullptr;
    const int status = pipe != nullptr ? ::pclose(pipe) : -1;
    if (!got || status != 0) {
        std::printf("PostgreSQL  not measured: tests/postgres/pg-cluster.sh could not start one\n");
    } else {
        std::string address(url);
        while (!address.empty() && address.back() == '\n') address.pop_back();
        print_session_check("PostgreSQL", *kx::open_store(address));
    }
    (void)!std::system((std::string(KX_PG_CLUSTER) + " remove " + cluster).c_str());
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    int clients = 8;
    long per_client = 25'000;
    double seconds = 5;  // per phase
    int flood_clients = 64;
    bool attacks_only = false;
    std::string database;
    for (int i = 1; i + 1 < argc; i += 2) {
        if (!std::strcmp(argv[i], "--database")) database = argv[i + 1];
        if (!std::strcmp(argv[i], "--session-checks-only")) return session_check_figures();
        if (!std::strcmp(argv[i], "--clients")) clients = std::atoi(argv[i + 1]);
        if (!std::strcmp(argv[i], "--requests-per-client")) per_client = std::atol(argv[i + 1]);
        if (!std::strcmp(argv[i], "--seconds")) seconds = std::atof(argv[i + 1]);
        if (!std::strcmp(argv[i], "--flood")) flood_clients = std::atoi(argv[i + 1]);
        if (!std::strcmp(argv[i], "--attacks-only")) attacks_only = std::atoi(argv[i + 1]) != 0;
    }
    setvbuf(stdout, nullptr, _IOLBF, 0);  // figures appear as they come, also into a file
    // Thousands of sockets on the client side.
    rlimit files{};
    ::getrlimit(RLIMIT_NOFILE, &files);
    files.rlim_cur = files.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &files);

    // One hash for every user: hashing is not what is measured.
    const std::string hash = kx::hash_password("bench-pw");
    const std::string store_dir = "/tmp/kx-bench-http-" + std::to_string(::getpid());
    if (database.empty()) {
        std::filesystem::create_directories(store_dir);
        database = store_dir + "/kestrix.db";
    }
    {
        const std::unique_ptr<kx::Store> store = kx::open_store(database);
        std::vector<kx::UserRecord> users;
        for (int i = 0; i < clients; ++i) {
            users.push_back({"user" + std::to_string(i), "User " + std::to_string(i), hash, 0, {}});
        }
        for (int i = 0; i < flood_clients; ++i) {
            users.push_back(
                {"player" + std::to_string(i), "Player " + std::to_string(i), hash, 0, {}});
        }
        store->add_users(users);
    }
    int port_pipe[2];
    if (::pipe(port_pipe) != 0) return 1;
    const pid_t server_pid = ::fork();
    if (server_pid == 0) {
        ::close(port_pipe[0]);
        serve_in_child(database, port_pipe[1]);
    }
    ::close(port_pipe[1]);
    int port = -1;
    if (::read(port_pipe[0], &port, sizeof port) != sizeof port || port <= 0) {
        std::fprintf(stderr, "cannot bind a loopback port\n");
        return 1;
    }
    ::close(port_pipe[0]);
    const auto end_server = [&] {
        ::kill(server_pid, SIGTERM);
        int status = 0;
        ::waitpid(server_pid, &status, 0);
    };

    // Sign in, take the first four stations so the answer carries holders, and warm up.
    std::vector<std::string> tokens(clients);
    for (int i = 0; i < clients; ++i) {
        httplib::Client c("127.0.0.1", port);
        for (int attempt = 0; attempt < 100; ++attempt) {
            auto r = c.Post(
                "/api/login",
                nlohmann::json{{"username", "user" + std::to_string(i)}, {"password", "bench-pw"}}
                    .dump(),
                "application/json");
            if (r && r->status == 200) {
                tokens[i] = nlohmann::json::parse(r->body)["token"];
                break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        if (tokens[i].empty()) {
            std::fprintf(stderr, "sign-in failed\n");
            end_server();
            return 1;
        }
        if (i < 4) {
            c.Post("/api/slot", {{"Authorization", "Bearer " + tokens[i]}},
                   nlohmann::json{{"slot", kx::kSlotNames[i]}}.dump(), "application/json");
        }
    }

    const std::string json_type = "application/json";
    struct Phase {
        const char* name;
        std::function<std::string(int, long)> body;  // empty: no flood
        int attack = 0;                              // connections of the attack; 0: none
        AttackClients::Kind kind = AttackClients::Kind::SlowHeads;
        int addresses = 0;  // 127.0.0.2 and on
    };
    std::vector<Phase> phases = {
        {"quiet", {}},
        {"made-up names",
         [](int i, long n) {
             return nlohmann::json{
                 {"username", "ghost" + std::to_string(i) + "x" + std::to_string(n)},
                 {"password", "guess"}}
                 .dump();
         }},
        {"wrong passwords",
         [](int i, long) {
             return nlohmann::json{{"username", "player" + std::to_string(i)},
                                   {"password", "guess"}}
                 .dump();
         }},
        {"slow heads, 32 addresses", {}, 1000, AttackClients::Kind::SlowHeads, 32},
        {"slow heads, one address", {}, 300, AttackClients::Kind::SlowHeads, 1},
        {"idle keep-alive", {}, 1000, AttackClients::Kind::IdleKeepAlive, 32},
    };
    if (attacks_only) phases.erase(phases.begin() + 1, phases.begin() + 3);
    std::printf("GET /api/lobby, %d keep-alive clients signed in, loopback, %u hardware threads\n",
                clients, std::thread::hardware_concurrency());
    // Known and unknown names cost the same: one check each, from addresses of their own.
    const auto sign_in_ms = [&](const std::string& user, int address) {
        const std::string body = nlohmann::json{{"username", user}, {"password", "wrong"}}.dump();
        const auto t0 = Clock::now();
        FloodClients::post_once(port, "127.0.9." + std::to_string(address), body);
        return std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
    };
    double known = 0, unknown = 0;
    constexpr int kRounds = 10;
    for (int i = 0; i < kRounds; ++i) {
        known += sign_in_ms("player" + std::to_string(i), 1 + 2 * i);
        unknown += sign_in_ms("nobody" + std::to_string(i), 2 + 2 * i);
    }
    std::printf(
        "\nsign-in, wrong password: known name %.1f ms, unknown name %.1f ms (ratio %.2f)\n",
        known / kRounds, unknown / kRounds, unknown / known);

    bool all_ok = true;
    int real_sign_ins = 0;  // each from an address of its own, so no budget is shared
    for (const Phase& phase : phases) {
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        const ProcessFigures idle = read_process(server_pid);
        std::unique_ptr<FloodClients> flood;
        if (phase.body) flood = std::make_unique<FloodClients>(port, flood_clients, phase.body);
        std::unique_ptr<AttackClients> attack;
        if (phase.attack > 0) {
            std::vector<std::string> from;
            for (int a = 0; a < phase.addresses; ++a)
                from.push_back("127.0.0." + std::to_string(2 + a));
            attack = std::make_unique<AttackClients>(port, phase.kind, phase.attack, from);
            // Let the attack build up (every slow client has sent a few lines) before measuring.
            std::this_thread::sleep_for(std::chrono::seconds(3));
        }
        // Let the flood fill the queue before measuring.
        if (flood) std::this_thread::sleep_for(std::chrono::milliseconds(500));
        std::vector<std::vector<double>> latencies(clients);
        std::atomic<long> failures{0};
        std::atomic<int> ready{0};
        std::atomic<bool> go{false};
        const auto deadline_span = std::chrono::duration<double>(seconds);
        Clock::time_point start, end;
        const long flood_before = flood ? flood->requests() : 0;
        // The public probe on a fresh connection each time, as a page's first request makes.
        std::vector<double> probes;
        std::atomic<bool> probing{true};
        std::atomic<long> probe_failures{0};
        std::thread prober([&] {
            while (probing) {
                httplib::Client c("127.0.0.1", port);
                c.set_keep_alive(false);
                // A server taken off the air shows as failed probes, not as a stalled benchmark.
                c.set_connection_timeout(5);
                c.set_read_timeout(10);
                const auto t0 = Clock::now();
                const auto r = c.Get("/api/state");
                probes.push_back(
                    std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
                if (!r || r->status != 200) ++probe_failures;
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
            }
        });
        // A real user signs in once a second, with the right password.
        std::vector<double> sign_ins;
        std::map<int, int> sign_in_statuses;
        std::thread signer([&] {
            const std::string body =
                nlohmann::json{{"username", "user0"}, {"password", "bench-pw"}}.dump();
            while (probing) {
                const int n = real_sign_ins++;
                const std::string from =
                    "127.0." + std::to_string(20 + n / 250) + "." + std::to_string(1 + n % 250);
                const auto t0 = Clock::now();
                ++sign_in_statuses[FloodClients::post_once(port, from, body)];
                sign_ins.push_back(
                    std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
                for (int w = 0; w < 50 && probing; ++w)
                    std::this_thread::sleep_for(std::chrono::milliseconds(20));
            }
        });
        std::vector<std::thread> threads;
        for (int i = 0; i < clients; ++i) {
            threads.emplace_back([&, i] {
                httplib::Client c("127.0.0.1", port);
                c.set_keep_alive(true);
                c.set_tcp_nodelay(true);
                c.set_connection_timeout(5);
                c.set_read_timeout(10);
                const httplib::Headers h{{"Authorization", "Bearer " + tokens[i]}};
                // Warm up, but not for long: a server under attack may not answer at all.
                const auto warm_until = Clock::now() + std::chrono::seconds(1);
                for (int w = 0; w < 200 && Clock::now() < warm_until; ++w) {
                    if (!c.Get("/api/lobby", h)) break;
                }
                auto& mine = latencies[i];
                mine.reserve(per_client);
                ++ready;
                while (!go) std::this_thread::yield();
                const auto deadline = start + deadline_span;
                for (long n = 0; n < per_client; ++n) {
                    const auto t0 = Clock::now();
                    const auto r = c.Get("/api/lobby", h);
                    const auto t1 = Clock::now();
                    if (!r || r->status != 200) ++failures;
                    mine.push_back(std::chrono::duration<double, std::milli>(t1 - t0).count());
                    if (t1 >= deadline) break;
                }
            });
        }
        while (ready < clients) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        start = Clock::now();
        go = true;
        for (auto& t : threads) t.join();
        end = Clock::now();
        const ProcessFigures during = read_process(server_pid);
        probing = false;
        prober.join();
        signer.join();
        std::sort(probes.begin(), probes.end());
        std::sort(sign_ins.begin(), sign_ins.end());
        const long flood_requests = flood ? flood->requests() - flood_before : 0;
        if (flood) flood->stop();

        std::vector<double> all;
        for (auto& l : latencies) all.insert(all.end(), l.begin(), l.end());
        std::sort(all.begin(), all.end());
        const double elapsed = std::chrono::duration<double>(end - start).count();
        std::printf(
            "\n[%s]%s\n", phase.name,
            flood ? (" " + std::to_string(flood_clients) + " clients signing in").c_str() : "");
        std::printf("requests        %zu (failed %ld) in %.2f s\n", all.size(), failures.load(),
                    elapsed);
        std::printf("throughput      %.0f requests/s   (target >= 5000)\n",
                    static_cast<double>(all.size()) / elapsed);
        std::printf("latency p50     %.3f ms\n", percentile(all, 0.50));
        std::printf("latency p99     %.3f ms   (target <= %s)\n", percentile(all, 0.99),
                    flood || attack ? "20" : "10");
        std::printf("latency max     %.3f ms\n", all.empty() ? 0.0 : all.back());
        std::printf(
            "GET /api/state  new connection every 20 ms: %zu (failed %ld), p50 %.3f ms, p99 %.3f "
            "ms, max %.3f ms\n",
            probes.size(), probe_failures.load(), percentile(probes, 0.50),
            percentile(probes, 0.99), probes.empty() ? 0.0 : probes.back());
        std::printf("real sign-in    %zu, p50 %.1f ms, max %.1f ms, statuses:", sign_ins.size(),
                    percentile(sign_ins, 0.50), sign_ins.empty() ? 0.0 : sign_ins.back());
        for (const auto& [status, count] : sign_in_statuses) std::printf(" %d x%d", status, count);
        std::printf("\n");
        std::printf(
            "server          threads %ld, descriptors %ld, RSS %.1f MB (idle before: %ld, "
            "%ld, %.1f MB)\n",
            during.threads, during.descriptors, during.rss_kb / 1024.0, idle.threads,
            idle.descriptors, idle.rss_kb / 1024.0);
        if (flood) {
            std::printf("sign-ins        %.0f/s answered:",
                        static_cast<double>(flood_requests) / elapsed);
            for (const auto& [status, count] : flood->statuses())
                std::printf(" %d x%ld", status, count);
            std::printf("; refusals within 10 ms: %ld\n", flood->quick_refusals());
        }
        if (attack) {
            std::printf(
                "attack          %d connections wanted, %d open, %ld made, %ld closed by "
                "the server\n",
                phase.attack, attack->open(), attack->opened(), attack->closed_by_server());
            // The attackers fall silent but keep their sockets: the server's deadlines must free
            // them. Wait up to 40 s for the descriptors to be back near idle.
            attack->go_silent();
            const auto silent_at = Clock::now();
            double back_after = -1;
            ProcessFigures now{};
            while (Clock::now() - silent_at < std::chrono::seconds(40)) {
                now = read_process(server_pid);
                if (now.descriptors <= idle.descriptors + 2) {
                    back_after = std::chrono::duration<double>(Clock::now() - silent_at).count();
                    break;
                }
                std::this_thread::sleep_for(std::chrono::milliseconds(50));
            }
            if (back_after >= 0) {
                std::printf(
                    "after           descriptors back to idle (%ld) %.1f s after the "
                    "attackers fell silent\n",
                    now.descriptors, back_after);
            } else {
                std::printf(
                    "after           descriptors still %ld (idle %ld) 40 s after the "
                    "attackers fell silent\n",
                    now.descriptors, idle.descriptors);
            }
            attack->stop();
        }
        all_ok = all_ok && failures == 0;
    }

    end_server();
    std::filesystem::remove_all(store_dir);
    session_check_figures();
    return all_ok ? 0 : 1;
}
