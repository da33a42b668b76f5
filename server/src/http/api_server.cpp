/*
 * Answers the HTTP API and the page files on top of a listener that owns the connections. The
 * constructor builds the route table and hands the listener three hooks: one answers a request,
 * one words a refusal, one logs the result. A request goes through dispatch(), which settles
 * preflight, page files and unknown paths, then run_route(), which checks sign-in and body, and
 * last the route's handler. Handlers check the JSON types, call the match service and turn its
 * outcome into a status and JSON. An exception on that way becomes a plain 500.
 */
#include "http/api_server.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <map>
#include <nlohmann/json.hpp>

#include "http/http_listener.h"
#include "http/static_files.h"

namespace kx {
namespace {

using json = nlohmann::json;

// The path as it goes into the log: decoded escapes such as %0A must not start a new line.
std::string loggable(const std::string& path) {
    // The cut bounds what one request can add to the log and keeps method and path, each at most
    // 200 bytes, within the 600-byte line buffer.
    std::string out = path.substr(0, 200);
    for (char& c : out) {
        // The cast matters where char is signed: bytes from 0x80 up would be negative and every
        // UTF-8 letter would turn into a question mark.
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) c = '?';
    }
    return out;
}

// Sets only status, type and body. Headers and the close flag set earlier stay, which the handlers
// rely on when they add Retry-After before an error.
void send_json(HttpResponse& res, int status, const json& body) {
    res.status = status;
    res.content_type = "application/json";
    // By default dump() throws on bytes that are not UTF-8. Error texts can quote the request
    // path, so such bytes are swapped for the replacement character.
    res.body = body.dump(-1, ' ', false, json::error_handler_t::replace);
}

void send_error(HttpResponse& res, int status, const std::string& error) {
    send_json(res, status, json{{"error", error}});
}

void send_ok(HttpResponse& res, const json& body = json::object()) { send_json(res, 200, body); }

void send_outcome(HttpResponse& res, const Outcome& outcome) {
    if (outcome.ok()) {
        send_ok(res);
    } else {
        send_error(res, outcome.status, outcome.error);
    }
}

// Wording for answers that no handler wrote: refusals by the listener and requests that ended in
// an exception.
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
        case 431:
            return "The request header is too large.";
        default:
            return status >= 500 ? "The server failed to answer this request." : "Request refused.";
    }
}

json slot_json(const SlotState& slot) {
    const auto text_or_null = [](const std::string& s) {
        // An unset text goes out as null, so the page can tell a free station from a name without
        // comparing to "".
        return s.empty() ? json(nullptr) : json(s);
    };
    return json{{"user", text_or_null(slot.user)},
                {"display_name", text_or_null(slot.display_name)},
                {"ready", slot.ready},
                {"robot", slot.robot},
                {"auto", slot.autonomous}};
}

// What a route's handler gets: the request, its answer, and (as the route asks) the signed-in
// user and the body as a JSON object, both already checked.
struct Call {
    MatchService& svc;
    const HttpRequest& req;
    HttpResponse& res;
    std::string user;
    // Views part of the Authorization header, so it must not be kept beyond the request.
    std::string_view token;
    json body;
};

struct Route {
    // Bit flags: SignIn | Body is 3. The combination is no longer one of the enum's values, which
    // is why needs is an int.
    enum Needs { Nothing = 0, SignIn = 1, Body = 2 };
    int needs = Nothing;
    std::function<void(Call&)> handle;
};

using Routes = std::map<std::string, std::map<std::string, Route>>;  // path -> method -> route

constexpr std::string_view kBearer = "Bearer ";

// Sign-in, then body, each answered here when missing or malformed; then the handler.
void run_route(const Route& route, Call& call) {
    if (route.needs & Route::SignIn) {
        const std::string_view header = call.req.header("Authorization");
        // The size test refuses a bare "Bearer " of 7 characters, so the token below is never
        // empty. The scheme is matched with its exact case.
        if (header.size() <= kBearer.size() || !header.starts_with(kBearer)) {
            return send_error(call.res, 401, "Sign in first: this request needs a bearer token.");
        }
        call.token = header.substr(kBearer.size());
        const SessionCheck check = call.svc.user_for(call.token);
        // An unreachable store says nothing about the token. It gets 503 with a time to retry,
        // while 401 would tell the user to sign in again.
        if (check.status == 503) {
            // The constant is in milliseconds and the header in whole seconds.
            call.res.set_header("Retry-After", std::to_string(kStoreRetry / 1000));
            return send_error(call.res, 503, kStoreUnavailable);
        }
        if (check.status != 200)
            return send_error(call.res, 401, "Your sign-in is no longer valid. Sign in again.");
        call.user = check.user;
    }
    if (route.needs & Route::Body) {
        // Does not throw on bad JSON; the result is marked discarded, which gives a 400 here
        // rather than the 500 an exception would cause.
        call.body = json::parse(call.req.body, nullptr, false);
        if (call.body.is_discarded())
            return send_error(call.res, 400, "The request body is not valid JSON.");
        // Valid JSON can also be a list or a bare number. Handlers look up keys without testing
        // for that again.
        if (!call.body.is_object())
            return send_error(call.res, 400, "The request body must be a JSON object.");
    }
    route.handle(call);
}

// Builds the table of paths, methods and needs. A handler that reads c.user or c.token must ask
// for SignIn, and one that reads c.body for Body; otherwise run_route() leaves them empty.
Routes make_routes() {
    Routes r;
    using enum Route::Needs;

    r["/api/state"]["GET"] = {Nothing, [](Call& c) {
                                  const MatchStatus m = c.svc.match();
                                  const Scores s = c.svc.media().scores();
                                  // Rounds milliseconds up to seconds: 2001 shows as 3 and 1 as 1,
                                  // so the clock reads 0 only when no time is left.
                                  send_ok(c.res, {{"phase", phase_name(m.phase)},
                                                  {"time_left", (m.time_left + 999) / 1000},
                                                  {"scores", {{"red", s.red}, {"blue", s.blue}}},
                                                  {"demo", m.demo}});
                              }};

    r["/api/login"]["POST"] = {
        Body, [](Call& c) {
            const auto user = c.body.find("username");
            const auto password = c.body.find("password");
            // The types are checked first because turning a JSON number or null into a string
            // throws, and the client would see a 500 for its own mistake.
            if (user == c.body.end() || !user->is_string() || password == c.body.end() ||
                !password->is_string()) {
                return send_error(c.res, 400,
                                  "Sign-in needs \"username\" and \"password\" as text.");
            }
            const LoginOutcome out = c.svc.login(*user, *password, c.req.client);
            if (out.retry_after > 0) {
                // Rounded up, so 1500 ms becomes 2; rounded down, the client would come back while
                // it is still refused.
                c.res.set_header("Retry-After", std::to_string((out.retry_after + 999) / 1000));
                // A refused client opens a new connection to try again rather than keep this one:
                // the per-address connection cap then bounds what a flood holds.
                c.res.close = true;
            }
            if (!out.ok()) return send_error(c.res, out.status, out.error);
            send_ok(c.res, {{"token", out.token}});
        }};

    r["/api/logout"]["POST"] = {SignIn, [](Call& c) {
                                    const Outcome out = c.svc.logout(c.token);
                                    if (!out.ok()) return send_error(c.res, out.status, out.error);
                                    send_ok(c.res);
                                }};

    r["/api/me"]["GET"] = {SignIn, [](Call& c) {
                               const MeInfo me = c.svc.me(c.user);
                               // A user without a station gets "slot": null, so the key is present
                               // in every answer.
                               send_ok(c.res, {{"user", me.user},
                                               {"display_name", me.display_name},
                                               {"slot", me.slot ? json(*me.slot) : json(nullptr)}});
                           }};

    r["/api/lobby"]["GET"] = {SignIn, [](Call& c) {
                                  const LobbySnapshot lobby = c.svc.lobby();
                                  const MatchStatus m = c.svc.match();
                                  // Made an object at once, and connected below an array: a
                                  // default json value is null, so with nothing to list the page
                                  // would get null instead of {} or [].
                                  json slots = json::object();
                                  for (const auto& slot : lobby) slots[slot.name] = slot_json(slot);
                                  json connected = json::array();
                                  for (const auto& name : c.svc.media().connected())
                                      connected.push_back(name);
                                  send_ok(c.res, {{"phase", phase_name(m.phase)},
                                                  {"demo", m.demo},
                                                  {"lobby", {{"slots", slots}}},
                                                  {"connected", connected}});
                              }};

    r["/api/slot"]["POST"] = {
        SignIn | Body, [](Call& c) {
            const auto slot = c.body.find("slot");
            // Leaving the key out is an error, while an explicit null is a valid request and
            // reaches the service as no station.
            if (slot == c.body.end() || !(slot->is_string() || slot->is_null())) {
                return send_error(
                    c.res, 400,
                    "\"slot\" must be a station name (Red1, Red2, Blue1, Blue2) or null.");
            }
            send_outcome(
                c.res,
                c.svc.take_slot(c.user, slot->is_null() ? std::nullopt
                                                        : std::optional(slot->get<std::string>())));
        }};

    r["/api/ready"]["POST"] = {SignIn | Body, [](Call& c) {
                                   const auto ready = c.body.find("ready");
                                   // Only a real JSON boolean passes; 1 and "true" are refused.
                                   if (ready == c.body.end() || !ready->is_boolean()) {
                                       return send_error(c.res, 400,
                                                         "\"ready\" must be true or false.");
                                   }
                                   send_outcome(c.res, c.svc.set_ready(c.user, ready->get<bool>()));
                               }};

    // No Body flag, so whatever the client sends along is neither parsed nor refused.
    r["/api/demo"]["POST"] = {SignIn,
                              [](Call& c) { send_outcome(c.res, c.svc.start_demo(c.user)); }};

    r["/api/demo/stop"]["POST"] = {SignIn,
                                   [](Call& c) { send_outcome(c.res, c.svc.stop_demo(c.user)); }};

    r["/api/match"]["POST"] = {SignIn | Body, [](Call& c) {
                                   const auto cmd = c.body.find("cmd");
                                   // Comparing a JSON value with text is false for every other
                                   // type, so a number or a list falls through to the 400 without
                                   // a type check.
                                   if (cmd != c.body.end() && *cmd == "start")
                                       return send_outcome(c.res, c.svc.start_match(c.user));
                                   if (cmd != c.body.end() && *cmd == "reset")
                                       return send_outcome(c.res, c.svc.reset_match(c.user));
                                   send_error(c.res, 400,
                                              "\"cmd\" must be \"start\" or \"reset\".");
                               }};

    r["/api/offer"]["POST"] = {
        SignIn | Body, [](Call& c) {
            const json& b = c.body;
            // The order of the tests matters: on a const JSON object, operator[] must not be used
            // with a key that is absent, so contains() comes first each time.
            if (!b.contains("type") || b["type"] != "offer" || !b.contains("sdp") ||
                !b["sdp"].is_string()) {
                return send_error(c.res, 400,
                                  "An offer needs \"type\": \"offer\" and \"sdp\" as text.");
            }
            if ((b.contains("slot") && !b["slot"].is_string() && !b["slot"].is_null()) ||
                (b.contains("spectate") && !b["spectate"].is_boolean())) {
                return send_error(c.res, 400,
                                  "\"slot\" must be text and \"spectate\" true or false.");
            }
            // value() covers only an absent key; it would throw on a wrong type, which the check
            // above has ruled out.
            const bool spectate = b.value("spectate", false);
            std::optional<std::string> slot;
            // A missing slot and a null slot both leave the optional empty.
            if (b.contains("slot") && b["slot"].is_string()) slot = b["slot"].get<std::string>();
            const OfferResult out =
                c.svc.offer(c.user, slot, spectate, b["sdp"].get<std::string>());
            // Already in seconds, unlike the wait from a login. Set before the status check so
            // that an error carries it too.
            if (out.retry_after_s > 0)
                c.res.set_header("Retry-After", std::to_string(out.retry_after_s));
            if (out.status != 200) return send_error(c.res, out.status, out.error);
            send_ok(c.res, {{"type", "answer"}, {"sdp", out.sdp}});
        }};
    return r;
}

// Any request: preflight, page files, then the routes.
void dispatch(MatchService& svc, const Routes& routes, const std::string& ui_dir,
              const HttpRequest& req, HttpResponse& res) {
    // Comes before the routes and their sign-in check because browsers send a preflight without
    // the Authorization header.
    if (req.method == "OPTIONS") {
        // Preflight for any path: the page calls with Content-Type and Authorization.
        res.status = 204;
        res.set_header("Access-Control-Allow-Methods", "GET, POST, OPTIONS");
        res.set_header("Access-Control-Allow-Headers", "Content-Type, Authorization");
        res.set_header("Access-Control-Max-Age", "600");
        return;
    }
    // HEAD takes the same way as GET. req.method keeps the real name for the error texts.
    const std::string method = req.method == "HEAD" ? "GET" : req.method;
    // Page files are tried first, so a path known there never reaches the route table.
    if (const auto file = page_file_for(req.path)) {
        if (method != "GET") {
            res.set_header("Allow", "GET");
            return send_error(res, 405, req.method + " is not allowed on " + req.path + ".");
        }
        auto page = read_page_file(ui_dir, *file);
        if (!page)
            return send_error(res, 404, "The page file " + std::string(*file) + " is missing.");
        // Served whole: a Range header is ignored (the page never asks for one).
        res.set_header("Cache-Control", "no-cache");
        res.content_type = page->content_type;
        res.body = std::move(page->body);
        return;
    }
    const auto path = routes.find(req.path);
    if (path == routes.end()) return send_error(res, 404, "There is nothing at " + req.path + ".");
    const auto route = path->second.find(method);
    if (route == path->second.end()) {
        std::string allow;
        // The map is sorted by method name, so the list has a fixed order. A known path with the
        // wrong method gets 405 and this list, not 404.
        for (const auto& [m, h] : path->second) allow += (allow.empty() ? "" : ", ") + m;
        res.set_header("Allow", allow);
        return send_error(res, 405,
                          req.method + " is not allowed on " + req.path + "; use " + allow + ".");
    }
    // Lives only for this call and refers to the request and the answer; user, token and body are
    // filled in by run_route().
    Call call{svc, req, res, {}, {}, {}};
    run_route(route->second, call);
}

}  // namespace

ApiServer::ApiServer(MatchService& service, ApiServerOptions options)
    : service_(service), options_(std::move(options)) {
    // Defaults are filled in before the hooks are made, because the logging hook takes its own
    // copy of the log function.
    if (options_.ui_dir.empty()) options_.ui_dir = default_ui_dir();
    if (!options_.log) {
        options_.log = [](const std::string& line) { std::fprintf(stderr, "%s\n", line.c_str()); };
    }
    ListenerLimits limits;
    limits.workers = options_.threads;
    limits.connections_per_address = options_.connections_per_address;
    limits.body_bytes = kMaxBodyBytes;
    limits.drain_bytes = kMaxDrainBytes;
    limits.backlog = kListenBacklog;
    limits.deadlines = options_.deadlines;

    ListenerHooks hooks;
    // The table is built once and shared as const, so requests on several threads can read it
    // without a lock. The hook keeps this, so the server must outlive the listener's work.
    hooks.handle = [this,
                    routes = std::make_shared<const Routes>(make_routes())](HttpRequest& req) {
        HttpResponse res;
        try {
            dispatch(service_, *routes, options_.ui_dir, req, res);
        } catch (const std::exception&) {
            // Drops what a handler had already set, such as a header meant for another answer. The
            // client gets a fixed text, not the exception's message.
            res = {};
            send_error(res, 500, default_error_text(500));
        }
        return res;
    };
    // Here there is only a status to go by, so the text comes from default_error_text().
    hooks.refuse = [](int status) {
        HttpResponse res;
        send_error(res, status, default_error_text(status));
        return res;
    };
    // Behind a trusted proxy the line also names the client, which the proxy's own log
    // cannot tie to an answer of ours.
    hooks.answered = [log = options_.log, name_client = !options_.trusted_proxies.empty()](
                         const HttpRequest& req, int status, double ms) {
        char line[600];
        // Without a method there is no path or time worth printing, only the status.
        if (req.method.empty()) {
            std::snprintf(line, sizeof line, "(unreadable request) %d", status);
        } else {
            const int n =
                std::snprintf(line, sizeof line, "%s %s %d %.2fms", loggable(req.method).c_str(),
                              loggable(req.path).c_str(), status, ms);
            // snprintf returns the length the full text needs, even when it was cut. Only a line
            // that fitted leaves room for the client, and n is then a valid offset into the
            // buffer.
            if (name_client && n > 0 && static_cast<std::size_t>(n) < sizeof line) {
                std::snprintf(line + n, sizeof line - n, " client %s", req.client.c_str());
            }
        }
        log(line);
    };
    listener_ = std::make_unique<HttpListener>(
        std::move(limits), TrustedProxies(options_.trusted_proxies), std::move(hooks));
}

// The hooks use the service and the options, so the listener is told to stop before the members
// are destroyed.
ApiServer::~ApiServer() { stop(); }

int ApiServer::bind(const std::string& host, int port) { return listener_->bind(host, port); }

bool ApiServer::run() { return listener_->run(); }

void ApiServer::stop() {
    if (listener_) listener_->stop();
}

}  // namespace kx
