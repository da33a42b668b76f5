// Requests per second and latency percentiles of GET /api/lobby: the real ApiServer and
// MatchService in this process on a free loopback port, eight client threads, each signed in
// as its own user and holding one keep-alive connection. Bounded in requests and in time.
// Measured three times: quiet, while 64 clients (each from its own loopback address) keep
// signing in with made-up names, and while 64 keep signing in with wrong passwords for real
// names. Then the time of one sign-in for a known and for an unknown name.
//
//   bench_server_http [--clients N] [--requests-per-client N] [--seconds S] [--flood N]
#include <httplib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "flood_clients.h"
#include "http/api_server.h"
#include "service/match_service.h"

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

}  // namespace

int main(int argc, char** argv) {
    int clients = 8;
    long per_client = 25'000;
    double seconds = 5;  // per phase
    int flood_clients = 64;
    for (int i = 1; i + 1 < argc; i += 2) {
        if (!std::strcmp(argv[i], "--clients")) clients = std::atoi(argv[i + 1]);
        if (!std::strcmp(argv[i], "--requests-per-client")) per_client = std::atol(argv[i + 1]);
        if (!std::strcmp(argv[i], "--seconds")) seconds = std::atof(argv[i + 1]);
        if (!std::strcmp(argv[i], "--flood")) flood_clients = std::atoi(argv[i + 1]);
    }

    // One hash for every user: hashing is not what is measured.
    const std::string hash = kx::hash_password("bench-pw");
    kx::AccountStore accounts;
    for (int i = 0; i < clients; ++i) {
        accounts.put({"user" + std::to_string(i), "User " + std::to_string(i), hash});
    }
    for (int i = 0; i < flood_clients; ++i) {
        accounts.put({"player" + std::to_string(i), "Player " + std::to_string(i), hash});
    }
    kx::MatchService service(std::move(accounts), steady_ms);
    std::atomic<long> log_lines{0};
    kx::ApiServerOptions options;
    // Lines are formatted as in the real server but not written, so a terminal's speed does not
    // enter the figures.
    options.log = [&](const std::string&) { ++log_lines; };
    kx::ApiServer server(service, options);
    const int port = server.bind("127.0.0.1", 0);
    if (port <= 0) {
        std::fprintf(stderr, "cannot bind a loopback port\n");
        return 1;
    }
    std::thread serving([&] { server.run(); });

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
    };
    const Phase phases[] = {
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
    };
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
    for (const Phase& phase : phases) {
        std::unique_ptr<FloodClients> flood;
        if (phase.body) flood = std::make_unique<FloodClients>(port, flood_clients, phase.body);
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
        std::thread prober([&] {
            while (probing) {
                httplib::Client c("127.0.0.1", port);
                c.set_keep_alive(false);
                const auto t0 = Clock::now();
                const auto r = c.Get("/api/state");
                probes.push_back(
                    std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
                if (!r || r->status != 200) ++failures;
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
            }
        });
        std::vector<std::thread> threads;
        for (int i = 0; i < clients; ++i) {
            threads.emplace_back([&, i] {
                httplib::Client c("127.0.0.1", port);
                c.set_keep_alive(true);
                c.set_tcp_nodelay(true);
                const httplib::Headers h{{"Authorization", "Bearer " + tokens[i]}};
                for (int w = 0; w < 200; ++w) c.Get("/api/lobby", h);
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
        probing = false;
        prober.join();
        std::sort(probes.begin(), probes.end());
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
                    flood ? "20" : "10");
        std::printf("latency max     %.3f ms\n", all.empty() ? 0.0 : all.back());
        std::printf(
            "GET /api/state  new connection every 20 ms: %zu, p50 %.3f ms, p99 %.3f ms, "
            "max %.3f ms\n",
            probes.size(), percentile(probes, 0.50), percentile(probes, 0.99),
            probes.empty() ? 0.0 : probes.back());
        if (flood) {
            std::printf("sign-ins        %.0f/s answered:",
                        static_cast<double>(flood_requests) / elapsed);
            for (const auto& [status, count] : flood->statuses())
                std::printf(" %d x%ld", status, count);
            std::printf("; refusals within 10 ms: %ld\n", flood->quick_refusals());
        }
        all_ok = all_ok && failures == 0;
    }

    server.stop();
    serving.join();
    return all_ok ? 0 : 1;
}
