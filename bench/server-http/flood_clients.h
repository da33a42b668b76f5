// Sign-in flood for the HTTP benchmark: N threads, each from a loopback address of its own,
// sending POST /api/login over a fresh connection, one after another, until stopped. Raw
// sockets, so each client can bind its own source address.
#pragma once

#include <atomic>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

class FloodClients {
public:
    // `body_for(i, n)`: the JSON body of client i's n-th sign-in.
    FloodClients(int port, int clients, std::function<std::string(int, long)> body_for);
    ~FloodClients();  // stops and joins

    void stop();
    // One sign-in with this JSON body on a fresh connection from `from`; the status, or -1.
    static int post_once(int port, const std::string& from, const std::string& body);
    // Answers by HTTP status (-1: none within 10 s).
    std::map<int, long> statuses() const;
    long quick_refusals() const { return quick_refusals_; }  // 429 or 503 within 10 ms
    long requests() const;

private:
    void run(int index);

    int port_;
    std::function<std::string(int, long)> body_for_;
    std::atomic<bool> stop_{false};
    std::atomic<long> quick_refusals_{0};
    mutable std::mutex mutex_;
    std::map<int, long> statuses_;
    std::vector<std::thread> threads_;
};
