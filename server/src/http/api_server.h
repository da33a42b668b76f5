// The HTTP edge: routes of the match server's interface over MatchService, CORS, JSON errors,
// the body limit and one log line per request. The transport is HttpListener.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "core/match_service.h"
#include "http/client_address.h"
#include "http/connection_deadline.h"

namespace kx {

class HttpListener;

struct ApiServerOptions {
    std::string ui_dir;                           // page files; empty means the compiled-in one
    std::function<void(const std::string&)> log;  // one line per request; empty writes to stderr
    std::size_t threads = 48;                   // handlers running at once (sign-ins, offers wait)
    std::size_t connections_per_address = 128;  // open at once from one address (IPv6: /64)
    std::vector<IpNetwork> trusted_proxies;     // peers whose X-Forwarded-For is believed
    DeadlinePolicy deadlines;
};

inline constexpr std::size_t kMaxBodyBytes = 64 * 1024;
inline constexpr int kListenBacklog = 1024;
// An oversized body is read and discarded up to this much, so its sender still gets the 413.
inline constexpr std::size_t kMaxDrainBytes = 1024 * 1024;

class ApiServer {
public:
    ApiServer(MatchService& service, ApiServerOptions options = {});
    ~ApiServer();
    ApiServer(const ApiServer&) = delete;
    ApiServer& operator=(const ApiServer&) = delete;

    // Binds host:port (port 0 picks a free one). Returns the port, or -1 on failure.
    int bind(const std::string& host, int port);
    // Serves until stop(); blocks. False when the listening socket failed.
    bool run();
    void stop();

private:
    MatchService& service_;
    ApiServerOptions options_;
    std::unique_ptr<HttpListener> listener_;
};

}  // namespace kx
