#include "flood_clients.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>

int FloodClients::post_once(int port, const std::string& from, const std::string& body) {
    const std::string request =
        "POST /api/login HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n"
        "Content-Type: application/json\r\nContent-Length: " +
        std::to_string(body.size()) + "\r\n\r\n" + body;
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0) return -1;
    const timeval limit{10, 0};  // no answer within 10 s counts as none
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    sockaddr_in local{};
    local.sin_family = AF_INET;
    ::inet_pton(AF_INET, from.c_str(), &local.sin_addr);
    ::bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local);
    sockaddr_in remote{};
    remote.sin_family = AF_INET;
    remote.sin_port = htons(static_cast<uint16_t>(port));
    ::inet_pton(AF_INET, "127.0.0.1", &remote.sin_addr);
    int status = -1;
    if (::connect(fd, reinterpret_cast<sockaddr*>(&remote), sizeof remote) == 0 &&
        ::send(fd, request.data(), request.size(), MSG_NOSIGNAL) ==
            static_cast<ssize_t>(request.size())) {
        char head[64];
        const ssize_t n = ::recv(fd, head, sizeof head - 1, 0);
        if (n >= 12) {
            head[n] = '\0';
            status = std::atoi(head + 9);
        }
    }
    ::close(fd);
    return status;
}

FloodClients::FloodClients(int port, int clients, std::function<std::string(int, long)> body_for)
    : port_(port), body_for_(std::move(body_for)) {
    for (int i = 0; i < clients; ++i) threads_.emplace_back([this, i] { run(i); });
}

FloodClients::~FloodClients() { stop(); }

void FloodClients::stop() {
    stop_ = true;
    for (auto& t : threads_) {
        if (t.joinable()) t.join();
    }
}

void FloodClients::run(int index) {
    const std::string from =
        "127.0." + std::to_string(1 + index / 250) + "." + std::to_string(1 + index % 250);
    for (long n = 0; !stop_; ++n) {
        const auto t0 = std::chrono::steady_clock::now();
        const int status = post_once(port_, from, body_for_(index, n));
        const auto took = std::chrono::steady_clock::now() - t0;
        if ((status == 429 || status == 503) && took < std::chrono::milliseconds(10)) {
            ++quick_refusals_;
        }
        std::lock_guard lock(mutex_);
        ++statuses_[status];
    }
}

std::map<int, long> FloodClients::statuses() const {
    std::lock_guard lock(mutex_);
    return statuses_;
}

long FloodClients::requests() const {
    long n = 0;
    for (const auto& [status, count] : statuses()) n += count;
    return n;
}
