#include "http/http_listener.h"

#include <kx/percent_decode.h>
#include <sys/resource.h>

#include <atomic>
#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <chrono>
#include <mutex>
#include <optional>

#include "http/connection_counter.h"
#include "http/worker_pool.h"
#include "process/thread_priority.h"

namespace kx {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;

// Connections in all when the caller names no number: what the descriptor limit leaves after a
// reserve for the rest of the server (accounts file, media sockets, pipes).
std::size_t default_connection_cap() {
    rlimit files{};
    if (::getrlimit(RLIMIT_NOFILE, &files) != 0 || files.rlim_cur == RLIM_INFINITY) return 4096;
    constexpr rlim_t kReserve = 256;
    return files.rlim_cur > 2 * kReserve ? files.rlim_cur - kReserve : files.rlim_cur / 2;
}

std::string_view std_view(beast::string_view s) { return {s.data(), s.size()}; }

// accept() failures that leave the listening socket usable: out of descriptors or memory, or a
// connection that went away before it was taken.
bool accept_can_retry(const boost::system::error_code& ec) {
    switch (ec.value()) {
        case EMFILE:
        case ENFILE:
        case ENOBUFS:
        case ENOMEM:
        case ECONNABORTED:
        case EPROTO:
        case EPERM:
        case EINTR:
        case EAGAIN:
            return ec.category() == boost::system::system_category();
        default:
            return false;
    }
}

// What a connection uses until it ends. A base of the io_context's holder below, so it is made
// before the io_context and gone after it, whose handlers hold the last connections.
struct ListenerShare {
    ListenerShare(ListenerLimits l, TrustedProxies p, ListenerHooks h)
        : limits(std::move(l)),
          proxies(std::move(p)),
          hooks(std::move(h)),
          counter(limits.connections_per_address,
                  limits.connections ? limits.connections : default_connection_cap()) {}

    // Counted connections; the counter is also released from a connection's destructor, which
    // may run on a worker thread, hence the lock.
    bool open(const std::string& peer, bool capped) {
        std::lock_guard lock(counter_mutex);
        return counter.open(peer, capped);
    }
    void close(const std::string& peer, bool capped) {
        std::lock_guard lock(counter_mutex);
        counter.close(peer, capped);
    }

    ListenerLimits limits;
    TrustedProxies proxies;
    ListenerHooks hooks;
    std::mutex counter_mutex;
    ConnectionCounter counter;
};

// The io_context, made before and gone after everything of HttpListener::Impl that uses it: the
// acceptor, the timer and the workers, whose queued jobs post their answers to it.
struct ListenerIo : ListenerShare {
    using ListenerShare::ListenerShare;
    asio::io_context io{1};
};

}  // namespace

struct HttpListener::Impl : ListenerIo {
    Impl(ListenerLimits l, TrustedProxies p, ListenerHooks h)
        : ListenerIo(std::move(l), std::move(p), std::move(h)),
          workers(limits.workers, limits.nice),
          acceptor(io),
          retry_timer(io) {}

    void accept();
    void on_accept(const boost::system::error_code& ec, tcp::socket socket);

    WorkerPool workers;
    tcp::acceptor acceptor;
    asio::steady_timer retry_timer;
    std::atomic<bool> stopping{false};
    bool failed = false;
};

namespace {

class Connection : public std::enable_shared_from_this<Connection> {
public:
    Connection(HttpListener::Impl& owner, tcp::socket socket, std::string peer, bool capped)
        : owner_(owner),
          stream_(std::move(socket)),
          peer_(std::move(peer)),
          capped_(capped),
          deadline_(owner.limits.deadlines, Clock::now()) {}
    ~Connection() { owner_.close(peer_, capped_); }

    void start() { wait_for_request(); }

private:
    void wait_for_request() {
        stream_.expires_at(deadline_.at());
        if (buffer_.size() > 0) return read_head();  // the next request came with the last
        // The first byte is awaited on its own so that a kept-alive connection's head deadline
        // starts with its request, not with the wait before it.
        stream_.async_read_some(buffer_.prepare(4096),
                                [self = shared_from_this()](beast::error_code ec, std::size_t n) {
                                    if (ec) return;  // closed, or silent past its deadline
                                    self->buffer_.commit(n);
                                    self->read_head();
                                });
    }

    void read_head() {
        deadline_.first_byte(Clock::now());
        parser_.emplace();
        parser_->header_limit(static_cast<std::uint32_t>(owner_.limits.head_bytes));
        parser_->body_limit(owner_.limits.body_bytes);
        stream_.expires_at(deadline_.at());
        http::async_read_header(
            stream_, buffer_, *parser_,
            [self = shared_from_this()](beast::error_code ec, std::size_t) { self->on_head(ec); });
    }

    void on_head(beast::error_code ec) {
        if (ec) return on_read_error(ec);
        head_done_ = Clock::now();
        const auto& head = parser_->get();
        if (head.target().size() > owner_.limits.target_bytes) return refuse(414);
        // Only chunked bodies can be framed; with any other coding the body's end is unknown.
        const auto coding = head[http::field::transfer_encoding];
        if (!coding.empty() && !beast::iequals(coding, "chunked")) return refuse(400);
        if (parser_->is_done()) return dispatch();
        deadline_.head_read(head_done_);
        stream_.expires_at(deadline_.at());
        // A client that asks first (curl does for larger bodies) is told to go on.
        if (beast::iequals(head[http::field::expect], "100-continue")) {
            static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
            return asio::async_write(
                stream_, asio::buffer(kContinue.data(), kContinue.size()),
                [self = shared_from_this()](beast::error_code ec, std::size_t) {
                    if (!ec) self->read_body();
                });
        }
        read_body();
    }

    void read_body() {
        http::async_read(stream_, buffer_, *parser_,
                         [self = shared_from_this()](beast::error_code ec, std::size_t) {
                             if (ec) return self->on_read_error(ec);
                             self->dispatch();
                         });
    }

    void on_read_error(beast::error_code ec) {
        if (ec == http::error::body_limit) return refuse(413);
        if (ec == http::error::header_limit) {
            // Beyond the limit within the request line itself: the address is what is too long.
            const auto data = beast::buffers_to_string(buffer_.data());
            return refuse(data.find("\r\n") == std::string::npos ? 414 : 431);
        }
        if (ec.category() == http::make_error_code(http::error::end_of_stream).category() &&
            ec != http::error::end_of_stream && ec != http::error::partial_message) {
            return refuse(400);  // not HTTP
        }
        // Closed by the client, or past a deadline: nothing to answer.
    }

    HttpRequest request_from_parser() {
        HttpRequest req;
        const auto& head = parser_->get();
        req.method = std::string(head.method_string());
        const std::string_view target = std_view(head.target());
        req.path = text::percent_decode(target.substr(0, target.find('?')));
        std::vector<std::string_view> forwarded;
        for (const auto& field : head) {
            req.headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
        }
        for (const auto& [name, value] : req.headers) {
            if (beast::iequals(name, "X-Forwarded-For")) forwarded.push_back(value);
        }
        req.client = owner_.proxies.client_of(peer_, forwarded);
        keep_alive_ = head.keep_alive();
        head_method_ = head.method() == http::verb::head;
        return req;
    }

    void dispatch() {
        HttpRequest req = request_from_parser();
        req.body = std::move(parser_->get().body());
        deadline_.handling();
        stream_.expires_never();
        owner_.workers.post([self = shared_from_this(), req = std::move(req)]() mutable {
            HttpResponse res = self->owner_.hooks.handle(req);
            const auto exec = self->stream_.get_executor();
            asio::post(exec, [self = std::move(self), req = std::move(req),
                              res = std::move(res)]() mutable { self->answer(req, res, false); });
        });
    }

    // An unreadable or oversized request: answered at once on this thread, then the connection
    // ends, after reading on for a while (bounded) so that a client still sending its request
    // sees the answer rather than a reset.
    void refuse(int status) {
        HttpRequest req;
        req.client = owner_.proxies.client_of(peer_, {});
        if (parser_ && parser_->is_header_done()) {
            const auto& head = parser_->get();
            req.method = std::string(head.method_string());
            const std::string_view target = std_view(head.target());
            req.path = text::percent_decode(target.substr(0, target.find('?')));
        }
        if (head_done_ == Clock::time_point{}) head_done_ = Clock::now();
        keep_alive_ = false;
        HttpResponse res = owner_.hooks.refuse(status);
        res.close = true;
        answer(req, res, true);
    }

    void answer(const HttpRequest& req, HttpResponse& res, bool linger) {
        owner_.hooks.answered(
            req, res.status,
            std::chrono::duration<double, std::milli>(Clock::now() - head_done_).count());
        linger_ = linger;
        close_after_ = res.close || !keep_alive_;
        response_ = {};
        response_.version(11);
        response_.result(static_cast<unsigned>(res.status));
        response_.set(http::field::access_control_allow_origin, "*");
        if (!res.content_type.empty()) response_.set(http::field::content_type, res.content_type);
        for (auto& [name, value] : res.headers) response_.insert(name, value);
        response_.keep_alive(!close_after_);
        const std::size_t length = res.body.size();
        if (res.status != 204 && res.status != 304) response_.content_length(length);
        // HEAD: the length of what GET would send, and no body.
        if (!head_method_) response_.body() = std::move(res.body);
        deadline_.answering(Clock::now());
        stream_.expires_at(deadline_.at());
        serializer_.emplace(response_);
        http::async_write(stream_, *serializer_,
                          [self = shared_from_this()](beast::error_code ec, std::size_t) {
                              self->on_written(ec);
                          });
    }

    void on_written(beast::error_code ec) {
        serializer_.reset();
        head_method_ = false;
        head_done_ = {};
        if (ec) return;
        if (linger_) return linger();
        if (close_after_) {
            stream_.socket().shutdown(tcp::socket::shutdown_send, ec);
            return;
        }
        deadline_.answered(Clock::now());
        wait_for_request();
    }

    // After a refused body: no more answers, but what the client still sends is read and dropped
    // (up to a bound, for a short time), so closing does not reset the connection under an answer
    // the client has not read yet.
    void linger() {
        beast::error_code ignored;
        stream_.socket().shutdown(tcp::socket::shutdown_send, ignored);
        deadline_.lingering(Clock::now());
        stream_.expires_at(deadline_.at());
        drain();
    }
    void drain() {
        buffer_.consume(buffer_.size());
        stream_.async_read_some(buffer_.prepare(16 * 1024),
                                [self = shared_from_this()](beast::error_code ec, std::size_t n) {
                                    self->drained_ += n;
                                    if (ec || self->drained_ > self->owner_.limits.drain_bytes)
                                        return;
                                    self->buffer_.commit(n);
                                    self->drain();
                                });
    }

    HttpListener::Impl& owner_;
    beast::tcp_stream stream_;
    std::string peer_;
    bool capped_;
    ConnectionDeadline deadline_;
    beast::flat_buffer buffer_{64 * 1024 + 32 * 1024};
    std::optional<http::request_parser<http::string_body>> parser_;
    http::response<http::string_body> response_;
    std::optional<http::response_serializer<http::string_body>> serializer_;
    Clock::time_point head_done_{};
    bool keep_alive_ = true;
    bool head_method_ = false;
    bool close_after_ = false;
    bool linger_ = false;
    std::size_t drained_ = 0;
};

}  // namespace

void HttpListener::Impl::accept() {
    acceptor.async_accept([this](const boost::system::error_code& ec, tcp::socket socket) {
        on_accept(ec, std::move(socket));
    });
}

void HttpListener::Impl::on_accept(const boost::system::error_code& ec, tcp::socket socket) {
    if (stopping) return;
    if (ec) {
        if (!accept_can_retry(ec)) {
            failed = true;
            io.stop();
            return;
        }
        // Out of descriptors (or a connection gone before it was taken): the connections that
        // are open go on; accepting resumes shortly.
        retry_timer.expires_after(std::chrono::milliseconds(ec.value() == ECONNABORTED ? 0 : 50));
        retry_timer.async_wait([this](const boost::system::error_code&) { accept(); });
        return;
    }
    boost::system::error_code peer_ec;
    const auto endpoint = socket.remote_endpoint(peer_ec);
    if (!peer_ec) {
        const std::string peer = endpoint.address().to_string();
        // A trusted proxy speaks for many clients: only the total counts its connections.
        const bool capped = !proxies.trusts(peer);
        if (open(peer, capped)) {
            // Answers go out as headers and body in one write, but a client's next request
            // must not wait for a delayed acknowledgement either.
            socket.set_option(tcp::no_delay(true), peer_ec);
            std::make_shared<Connection>(*this, std::move(socket), peer, capped)->start();
        } else {
            socket.close(peer_ec);  // at its cap: refused at once
        }
    }
    accept();
}

HttpListener::HttpListener(ListenerLimits limits, TrustedProxies proxies, ListenerHooks hooks)
    : impl_(std::make_unique<Impl>(std::move(limits), std::move(proxies), std::move(hooks))) {}

HttpListener::~HttpListener() { stop(); }

int HttpListener::bind(const std::string& host, int port) {
    boost::system::error_code ec;
    tcp::resolver resolver(impl_->io);
    const auto results = resolver.resolve(
        host, std::to_string(port), tcp::resolver::numeric_service | tcp::resolver::passive, ec);
    if (ec || results.empty()) return -1;
    const tcp::endpoint endpoint = *results.begin();
    auto& acceptor = impl_->acceptor;
    acceptor.open(endpoint.protocol(), ec);
    if (ec) return -1;
    // SO_REUSEADDR (a restart need not wait for old connections to time out), never
    // SO_REUSEPORT, which would let a second server share the port instead of failing.
    acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
    acceptor.bind(endpoint, ec);
    if (!ec) acceptor.listen(impl_->limits.backlog, ec);
    if (ec) {
        acceptor.close(ec);
        return -1;
    }
    return acceptor.local_endpoint(ec).port();
}

bool HttpListener::run() {
    if (!impl_->acceptor.is_open()) return false;
    impl_->accept();
    lower_this_thread(impl_->limits.nice);
    impl_->io.run();
    return !impl_->failed;
}

void HttpListener::stop() {
    impl_->stopping = true;
    asio::post(impl_->io, [impl = impl_.get()] {
        boost::system::error_code ec;
        impl->acceptor.close(ec);
        impl->io.stop();
    });
}

}  // namespace kx
