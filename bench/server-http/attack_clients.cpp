#include "attack_clients.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>

namespace {
constexpr char kSlowHead[] = "GET /api/state HTTP/1.1\r\nHost: 127.0.0.1\r\n";
constexpr char kIdleRequest[] = "GET /api/state HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
}  // namespace

AttackClients::AttackClients(int port, Kind kind, int connections, std::vector<std::string> from)
    : port_(port), kind_(kind), from_(std::move(from)), conns_(connections) {
    thread_ = std::thread([this] { run(); });
}

AttackClients::~AttackClients() { stop(); }

void AttackClients::stop() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    for (Conn& c : conns_) drop(c, false);
}

void AttackClients::drop(Conn& c, bool by_server) {
    if (c.fd < 0) return;
    ::close(c.fd);
    c = Conn{};
    --open_;
    if (by_server) ++closed_by_server_;
}

void AttackClients::connect_one(Conn& c, const std::string& from) {
    c.fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
    if (c.fd < 0) return;
    sockaddr_in local{};
    local.sin_family = AF_INET;
    ::inet_pton(AF_INET, from.c_str(), &local.sin_addr);
    ::bind(c.fd, reinterpret_cast<sockaddr*>(&local), sizeof local);
    sockaddr_in remote{};
    remote.sin_family = AF_INET;
    remote.sin_port = htons(static_cast<uint16_t>(port_));
    ::inet_pton(AF_INET, "127.0.0.1", &remote.sin_addr);
    const int r = ::connect(c.fd, reinterpret_cast<sockaddr*>(&remote), sizeof remote);
    if (r != 0 && errno != EINPROGRESS) {
        ::close(c.fd);
        c.fd = -1;
        return;
    }
    ++open_;
    ++opened_;
}

void AttackClients::run() {
    using Clock = std::chrono::steady_clock;
    auto next_second = Clock::now();
    std::vector<pollfd> fds;
    std::vector<std::size_t> index;
    while (!stop_) {
        const bool tick = Clock::now() >= next_second;
        if (tick) next_second += std::chrono::seconds(1);
        fds.clear();
        index.clear();
        for (std::size_t i = 0; i < conns_.size(); ++i) {
            Conn& c = conns_[i];
            if (c.fd < 0) {
                if (tick && !silent_) connect_one(c, from_[i % from_.size()]);
                if (c.fd < 0) continue;
            }
            // The head (or the whole idle request) goes as soon as the connection is up; a slow
            // client adds one line every second after that.
            short events = POLLIN;
            if (!silent_ && (!c.sent_head || (tick && kind_ == Kind::SlowHeads))) events |= POLLOUT;
            fds.push_back({c.fd, events, 0});
            index.push_back(i);
        }
        ::poll(fds.data(), fds.size(), 20);
        for (std::size_t k = 0; k < fds.size(); ++k) {
            Conn& c = conns_[index[k]];
            const short got = fds[k].revents;
            if (got & (POLLERR | POLLHUP)) {
                drop(c, c.connected);
                continue;
            }
            if (got & POLLIN) {
                char sink[4096];
                const ssize_t n = ::recv(c.fd, sink, sizeof sink, 0);
                if (n == 0 || (n < 0 && errno != EAGAIN)) {
                    drop(c, true);
                    continue;
                }
            }
            if ((got & POLLOUT) && !silent_) {
                c.connected = true;
                std::string bytes;
                if (!c.sent_head) {
                    bytes = kind_ == Kind::SlowHeads ? kSlowHead : kIdleRequest;
                    c.sent_head = true;
                } else {
                    bytes = "X-Slow-" + std::to_string(++c.lines) + ": 1\r\n";
                }
                if (::send(c.fd, bytes.data(), bytes.size(), MSG_NOSIGNAL) < 0 && errno != EAGAIN) {
                    drop(c, true);
                }
            }
        }
    }
}
