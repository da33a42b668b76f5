#include "http/api_server.h"

#include <httplib.h>
#include <sys/socket.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <map>
#include <nlohmann/json.hpp>

#include "http/static_files.h"

namespace kx {
namespace {

using json = nlohmann::json;
using Handler = std::function<void(const httplib::Request&, httplib::Response&)>;

thread_local std::chrono::steady_clock::time_point t_request_start{};

// The path as it goes into the log: decoded escapes such as %0A must not start a new line.
std::string loggable(const std::string& path) {
    std::string out = path.substr(0, 200);
    for (char& c : out) {
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) c = '?';
    }
    return out;
}

void send_json(httplib::Response& res, int status, const json& body) {
    res.status = status;
    res.set_content(body.dump(-1, ' ', false, json::error_handler_t::replace), "application/json");
}

void send_error(httplib::Response& res, int status, const std::string& error) {
    send_json(res, status, json{{"error", error}});
}

void send_ok(httplib::Response& res, const json& body = json::object()) {
    send_json(res, 200, body);
}

std::string default_error_text(int status) {
    switch (status) {
        case 400:
            return "The request could not be read.";
        case 404:
            return "There is nothing at this address.";
        case 405:
            return "This method is not allowed here.";
        case 413:
            return "The request body is larger than 64 KiB.";
        case 414:
            return "The request address is too long.";
        default:
            return status >= 500 ? "The server failed to answer this request." : "Request refused.";
    }
}

bool iequals(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return std::tolower(static_cast<unsigned char>(x)) ==
                      std::tolower(static_cast<unsigned char>(y));
           });
}

// The request body as a JSON object, or an answered 400.
std::optional<json> body_object(const httplib::Request& req, httplib::Response& res) {
    json body = json::parse(req.body, nullptr, false);
    if (body.is_discarded()) {
        send_error(res, 400, "The request body is not valid JSON.");
        return std::nullopt;
    }
    if (!body.is_object()) {
        send_error(res, 400, "The request body must be a JSON object.");
        return std::nullopt;
    }
    return body;
}

// The signed-in user of a request, or an answered 401.
std::optional<std::string> signed_in(MatchService& service, const httplib::Request& req,
                                     httplib::Response& res) {
    const std::string header = req.get_header_value("Authorization");
    constexpr std::string_view kScheme = "Bearer ";
    if (header.size() <= kScheme.size() || header.compare(0, kScheme.size(), kScheme) != 0) {
        send_error(res, 401, "Sign in first: this request needs a bearer token.");
        return std::nullopt;
    }
    auto user = service.user_for(std::string_view(header).substr(kScheme.size()));
    if (!user) send_error(res, 401, "Your sign-in is no longer valid. Sign in again.");
    return user;
}

void send_outcome(httplib::Response& res, const Outcome& outcome) {
    if (outcome.ok()) {
        send_ok(res);
    } else {
        send_error(res, outcome.status, outcome.error);
    }
}

json slot_json(const SlotState& slot) {
    const auto text_or_null = [](const std::string& s) {
        return s.empty() ? json(nullptr) : json(s);
    };
    return json{{"user", text_or_null(slot.user)},
                {"display_name", text_or_null(slot.display_name)},
                {"ready", slot.ready},
                {"robot", slot.robot},
                {"auto", slot.autonomous}};
}

}  // namespace

ApiServer::ApiServer(MatchService& service, ApiServerOptions options)
    : service_(service), options_(std::move(options)), http_(std::make_unique<httplib::Server>()) {
    if (options_.ui_dir.empty()) options_.ui_dir = default_ui_dir();
    if (!options_.log) {
        options_.log = [](const std::string& line) { std::fprintf(stderr, "%s\n", line.c_str()); };
    }
    const std::size_t threads = options_.threads;
    http_->new_task_queue = [threads] { return new httplib::ThreadPool(threads); };
    http_->set_payload_max_length(kMaxBodyBytes);
    // Answers go out as headers and body in separate writes; without this Nagle's algorithm
    // holds the body back for the client's delayed acknowledgement (about 40 ms).
    http_->set_tcp_nodelay(true);
    http_->set_keep_alive_max_count(10'000);
    // An idle keep-alive connection holds a worker thread, and stopping waits for it.
    http_->set_keep_alive_timeout(1);
    http_->set_default_headers({{"Access-Control-Allow-Origin", "*"}});
    // SO_REUSEADDR rather than cpp-httplib's SO_REUSEPORT, which would let a second server bind
    // the same port and take part of the traffic instead of failing with "address in use".
    http_->set_socket_options([this](int sock) {
        const int yes = 1;
        ::setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
        listen_fd_ = sock;
    });
    http_->set_pre_routing_handler([](const httplib::Request&, httplib::Response&) {
        t_request_start = std::chrono::steady_clock::now();
        return httplib::Server::HandlerResponse::Unhandled;
    });
    // Failures that cpp-httplib answers itself (unreadable request, body too large) get a JSON
    // error body too.
    http_->set_error_handler([](const httplib::Request&, httplib::Response& res) {
        if (res.body.empty()) send_error(res, res.status, default_error_text(res.status));
    });
    http_->set_exception_handler(
        [](const httplib::Request&, httplib::Response& res, std::exception_ptr) {
            send_error(res, 500, default_error_text(500));
        });
    http_->set_logger([this](const httplib::Request& req, const httplib::Response& res) {
        char line[512];
        const auto start = t_request_start;
        t_request_start = {};
        if (req.method.empty()) {
            std::snprintf(line, sizeof line, "(unreadable request) %d", res.status);
        } else if (start == std::chrono::steady_clock::time_point{}) {
            std::snprintf(line, sizeof line, "%s %s %d -", req.method.c_str(),
                          loggable(req.path).c_str(), res.status);
        } else {
            const double ms =
                std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start)
                    .count();
            std::snprintf(line, sizeof line, "%s %s %d %.2fms", req.method.c_str(),
                          loggable(req.path).c_str(), res.status, ms);
        }
        options_.log(line);
    });
    install_routes();
}

ApiServer::~ApiServer() { stop(); }

int ApiServer::bind(const std::string& host, int port) {
    const int bound =
        port == 0 ? http_->bind_to_any_port(host) : (http_->bind_to_port(host, port) ? port : -1);
    // cpp-httplib listens with a backlog of 5: a burst of connections (a sign-in flood, a room
    // of pages opening) overflows it, and every dropped connection attempt waits a second for
    // its retry. Listening again on the bound socket raises the backlog.
    if (bound > 0) ::listen(listen_fd_, kListenBacklog);
    return bound;
}

bool ApiServer::run() { return http_->listen_after_bind(); }

void ApiServer::stop() {
    if (http_) http_->stop();
}

void ApiServer::install_routes() {
    MatchService& svc = service_;
    // path -> method -> handler
    auto routes = std::make_shared<std::map<std::string, std::map<std::string, Handler>>>();
    auto& r = *routes;

    r["/api/state"]["GET"] = [&svc](const httplib::Request&, httplib::Response& res) {
        const MatchStatus m = svc.match();
        const Scores s = svc.hooks().scores();
        send_ok(res, {{"phase", phase_name(m.phase)},
                      {"time_left", (m.time_left + 999) / 1000},
                      {"scores", {{"red", s.red}, {"blue", s.blue}}},
                      {"demo", m.demo}});
    };

    r["/api/login"]["POST"] = [&svc](const httplib::Request& req, httplib::Response& res) {
        auto body = body_object(req, res);
        if (!body) return;
        const auto user = body->find("username");
        const auto password = body->find("password");
        if (user == body->end() || !user->is_string() || password == body->end() ||
            !password->is_string()) {
            return send_error(res, 400, "Sign-in needs \"username\" and \"password\" as text.");
        }
        const LoginOutcome out = svc.login(*user, *password, req.remote_addr);
        if (out.retry_after > 0) {
            res.set_header("Retry-After", std::to_string((out.retry_after + 999) / 1000));
            // A refused client gives its worker back: a flood on kept-alive connections would
            // otherwise hold every worker and keep new connections waiting.
            res.set_header("Connection", "close");
        }
        if (!out.ok()) return send_error(res, out.status, out.error);
        send_ok(res, {{"token", out.token}});
    };

    r["/api/logout"]["POST"] = [&svc](const httplib::Request& req, httplib::Response& res) {
        if (!signed_in(svc, req, res)) return;
        svc.logout(std::string_view(req.get_header_value("Authorization")).substr(7));
        send_ok(res);
    };

    r["/api/me"]["GET"] = [&svc](const httplib::Request& req, httplib::Response& res) {
        const auto user = signed_in(svc, req, res);
        if (!user) return;
        const MeInfo me = svc.me(*user);
        send_ok(res, {{"user", me.user},
                      {"display_name", me.display_name},
                      {"slot", me.slot ? json(*me.slot) : json(nullptr)}});
    };

    r["/api/lobby"]["GET"] = [&svc](const httplib::Request& req, httplib::Response& res) {
        if (!signed_in(svc, req, res)) return;
        const LobbySnapshot lobby = svc.lobby();
        const MatchStatus m = svc.match();
        json slots = json::object();
        for (const auto& slot : lobby) slots[slot.name] = slot_json(slot);
        json connected = json::array();
        for (const auto& name : svc.hooks().connected()) connected.push_back(name);
        send_ok(res, {{"phase", phase_name(m.phase)},
                      {"demo", m.demo},
                      {"lobby", {{"slots", slots}}},
                      {"connected", connected}});
    };

    r["/api/slot"]["POST"] = [&svc](const httplib::Request& req, httplib::Response& res) {
        const auto user = signed_in(svc, req, res);
        if (!user) return;
        auto body = body_object(req, res);
        if (!body) return;
        const auto slot = body->find("slot");
        if (slot == body->end() || !(slot->is_string() || slot->is_null())) {
            return send_error(
                res, 400, "\"slot\" must be a station name (Red1, Red2, Blue1, Blue2) or null.");
        }
        send_outcome(
            res, svc.take_slot(*user, slot->is_null() ? std::nullopt
                                                      : std::optional(slot->get<std::string>())));
    };

    r["/api/ready"]["POST"] = [&svc](const httplib::Request& req, httplib::Response& res) {
        const auto user = signed_in(svc, req, res);
        if (!user) return;
        auto body = body_object(req, res);
        if (!body) return;
        const auto ready = body->find("ready");
        if (ready == body->end() || !ready->is_boolean()) {
            return send_error(res, 400, "\"ready\" must be true or false.");
        }
        send_outcome(res, svc.set_ready(*user, ready->get<bool>()));
    };

    r["/api/demo"]["POST"] = [&svc](const httplib::Request& req, httplib::Response& res) {
        if (const auto user = signed_in(svc, req, res)) send_outcome(res, svc.start_demo(*user));
    };

    r["/api/demo/stop"]["POST"] = [&svc](const httplib::Request& req, httplib::Response& res) {
        if (const auto user = signed_in(svc, req, res)) send_outcome(res, svc.stop_demo(*user));
    };

    r["/api/match"]["POST"] = [&svc](const httplib::Request& req, httplib::Response& res) {
        const auto user = signed_in(svc, req, res);
        if (!user) return;
        auto body = body_object(req, res);
        if (!body) return;
        const auto cmd = body->find("cmd");
        if (cmd != body->end() && *cmd == "start") return send_outcome(res, svc.start_match(*user));
        if (cmd != body->end() && *cmd == "reset") return send_outcome(res, svc.reset_match(*user));
        send_error(res, 400, "\"cmd\" must be \"start\" or \"reset\".");
    };

    r["/api/offer"]["POST"] = [&svc](const httplib::Request& req, httplib::Response& res) {
        const auto user = signed_in(svc, req, res);
        if (!user) return;
        auto body = body_object(req, res);
        if (!body) return;
        const json& b = *body;
        if (!b.contains("type") || b["type"] != "offer" || !b.contains("sdp") ||
            !b["sdp"].is_string()) {
            return send_error(res, 400, "An offer needs \"type\": \"offer\" and \"sdp\" as text.");
        }
        if ((b.contains("slot") && !b["slot"].is_string() && !b["slot"].is_null()) ||
            (b.contains("spectate") && !b["spectate"].is_boolean())) {
            return send_error(res, 400, "\"slot\" must be text and \"spectate\" true or false.");
        }
        const bool spectate = b.value("spectate", false);
        std::optional<std::string> slot;
        if (b.contains("slot") && b["slot"].is_string()) slot = b["slot"].get<std::string>();
        const OfferResult out = svc.offer(*user, slot, spectate, b["sdp"].get<std::string>());
        if (out.retry_after_s > 0) res.set_header("Retry-After", std::to_string(out.retry_after_s));
        if (out.status != 200) return send_error(res, out.status, out.error);
        send_ok(res, {{"type", "answer"}, {"sdp", out.sdp}});
    };

    const std::string ui_dir = options_.ui_dir;
    const Handler dispatch = [routes, ui_dir](const httplib::Request& req, httplib::Response& res) {
        const std::string method = req.method == "HEAD" ? "GET" : req.method;
        if (const auto file = page_file_for(req.path)) {
            if (method != "GET") {
                res.set_header("Allow", "GET");
                return send_error(res, 405, req.method + " is not allowed on " + req.path + ".");
            }
            auto page = read_page_file(ui_dir, *file);
            if (!page)
                return send_error(res, 404, "The page file " + std::string(*file) + " is missing.");
            res.set_header("Cache-Control", "no-cache");
            res.set_content(std::move(page->body), page->content_type);
            return;
        }
        const auto path = routes->find(req.path);
        if (path == routes->end())
            return send_error(res, 404, "There is nothing at " + req.path + ".");
        const auto handler = path->second.find(method);
        if (handler == path->second.end()) {
            std::string allow;
            for (const auto& [m, h] : path->second) allow += (allow.empty() ? "" : ", ") + m;
            res.set_header("Allow", allow);
            return send_error(
                res, 405, req.method + " is not allowed on " + req.path + "; use " + allow + ".");
        }
        handler->second(req, res);
    };

    // Bodies are read here rather than by cpp-httplib, which applies its size limit only to
    // bodies with a Content-Length and would take a chunked body of any size.
    const auto with_body = [dispatch](const httplib::Request& req, httplib::Response& res,
                                      const httplib::ContentReader& reader) {
        // A request with neither length nor chunked coding has an empty body (cpp-httplib would
        // read until the client closes, which a waiting client never does).
        const std::string coding = req.get_header_value("Transfer-Encoding");
        if (!coding.empty() && !iequals(coding, "chunked")) {
            res.set_header("Connection", "close");
            return send_error(res, 400, "Only a chunked Transfer-Encoding can be read.");
        }
        if (coding.empty() && !req.has_header("Content-Length")) return dispatch(req, res);
        std::string body;
        bool too_large = false;
        std::size_t drained = 0;
        const bool read = reader([&](const char* data, std::size_t length) {
            if (!too_large && body.size() + length <= kMaxBodyBytes) {
                body.append(data, length);
                return true;
            }
            // Past the limit, read on and discard (up to a bound) before answering: a client
            // still sending would otherwise meet a reset connection instead of the 413.
            too_large = true;
            drained += length;
            return drained <= kMaxDrainBytes;
        });
        if (too_large || res.status == 413) {
            res.set_header("Connection", "close");
            return send_error(res, 413, default_error_text(413));
        }
        if (!read) return send_error(res, 400, "The request body could not be read.");
        httplib::Request with = req;
        with.body = std::move(body);
        dispatch(with, res);
    };
    http_->Get(".*", dispatch);
    http_->Post(".*", with_body);
    http_->Put(".*", with_body);
    http_->Patch(".*", with_body);
    http_->Delete(".*", dispatch);
    // Preflight for any path: the page calls with Content-Type and Authorization.
    http_->Options(".*", [](const httplib::Request&, httplib::Response& res) {
        res.status = 204;
        res.set_header("Access-Control-Allow-Methods", "GET, POST, OPTIONS");
        res.set_header("Access-Control-Allow-Headers", "Content-Type, Authorization");
        res.set_header("Access-Control-Max-Age", "600");
    });
}

}  // namespace kx
