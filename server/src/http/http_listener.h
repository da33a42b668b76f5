// The transport under the routes: HTTP/1.1 over TCP with one I/O thread (Boost.Beast over
// Asio) and a fixed pool of worker threads for the handlers. A connection costs a socket and a
// few kilobytes, never a thread, while it sends its request or waits between requests; it holds a
// worker only while its complete request is being handled. Every step of a connection has a
// deadline (see connection_deadline.h) and each client address a cap on open connections.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <string>

#include "http/client_address.h"
#include "http/connection_deadline.h"
#include "http/http_message.h"

namespace kx {

struct ListenerLimits {
    std::size_t workers = 48;
    std::size_t connections_per_address = 128;
    std::size_t connections = 0;            // in all; 0: as the descriptor limit allows
    std::size_t head_bytes = 16 * 1024;     // request line and header fields together
    std::size_t target_bytes = 8 * 1024;    // request line's address (414 beyond)
    std::size_t body_bytes = 64 * 1024;     // 413 beyond
    std::size_t drain_bytes = 1024 * 1024;  // read and dropped after a 413, so its sender sees it
    int backlog = 1024;
    DeadlinePolicy deadlines;
    // The I/O thread and the workers run below the video and the driving: under a flood of
    // requests, answers wait; frames and input do not.
    int nice = 10;
};

struct ListenerHooks {
    // Answers a complete request; runs on a worker thread and may block.
    std::function<HttpResponse(HttpRequest&)> handle;
    // The answer to a request that could not be read (400, 413, 414, 431); runs on the I/O
    // thread and must be quick.
    std::function<HttpResponse(int status)> refuse;
    // After each answer: method and path ("" when the request could not be read), status, and
    // the time from the end of the request head to the answer in milliseconds.
    std::function<void(const HttpRequest&, int status, double ms)> answered;
};

class HttpListener {
public:
    HttpListener(ListenerLimits limits, TrustedProxies proxies, ListenerHooks hooks);
    ~HttpListener();
    HttpListener(const HttpListener&) = delete;
    HttpListener& operator=(const HttpListener&) = delete;

    // Binds host:port (port 0 picks a free one) with SO_REUSEADDR. Returns the port or -1.
    int bind(const std::string& host, int port);
    // Serves until stop(); true when stopped, false when the listening socket failed.
    bool run();
    void stop();  // from any thread

    struct Impl;  // the Asio side, in the .cpp

private:
    std::unique_ptr<Impl> impl_;
};

}  // namespace kx
