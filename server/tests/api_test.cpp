// The HTTP interface over real loopback sockets: the real ApiServer and MatchService in-process,
// driven by cpp-httplib's client. The match clock is a hand-driven one so timing is exact.
#include <gtest/gtest.h>
#include <httplib.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <nlohmann/json.hpp>
#include <thread>

#include "http/api_server.h"
#include "http/http_listener.h"
#include "process/thread_priority.h"
#include "service/match_service.h"
#include "store/open_store.h"

namespace kx {
namespace {

using json = nlohmann::json;

// Stands in for the media side (WebRTC and simulation are another part of the server) and
// records what the core hands to it.
class RecordingHooks final : public MediaSide {
public:
    // Records the request before looking at the refusal, so refused offers are in the list too.
    // The plain answer path relies on a default OfferResult having status 200.
    OfferResult offer(const OfferRequest& r) override {
        std::lock_guard lock(mutex);
        offers.push_back(r);
        if (refusal.status != 200) return refusal;
        // The answer names the slot it was asked for, so a test can read from the reply which
        // station the core settled on.
        return {200, "v=0 answer for " + r.slot, {}};
    }
    // Blue2 is reported as live no matter who holds it or whether anyone does. Its holder
    // therefore counts as present without sending requests.
    std::vector<std::string> connected() override { return {"Blue2"}; }
    // Fixed numbers, so a test can tell that the scores in the state reply came from here: 7 must
    // appear as red and 3 as blue.
    Scores scores() override { return {7, 3}; }
    // The field follows the demo flag and the cues as the simulation does: "Reset" ends a demo.
    void demo_started() override {
        ++demo_starts;
        field_demo = true;
    }
    void demo_stopped() override {
        ++demo_stops;
        field_demo = false;
    }
    void holders_changed() override { ++holder_changes; }
    void signed_out(const std::string& user) override {
        std::lock_guard lock(mutex);
        signed_out_users.push_back(user);
    }
    void on_event(const TimelineEvent& e) override {
        std::lock_guard lock(mutex);
        // Cues are kept in order of arrival. MatchStartAndResetFollowThePolicy compares the whole
        // list, so an extra, missing or swapped cue fails it.
        cues.emplace_back(e.cue);
        // Clears the flag without touching demo_stops, so that counter holds only the explicit
        // demo_stopped() calls.
        if (e.cue == "Reset") field_demo = false;
    }

    // Guards the three lists and the refusal. Calls into these hooks take it themselves, so a test
    // must let go of it before sending a request that ends up in one of them.
    std::mutex mutex;
    std::vector<OfferRequest> offers;
    OfferResult refusal;  // answered instead of an answer when its status is not 200
    std::vector<std::string> cues;
    std::vector<std::string> signed_out_users;
    // Atomic so that tests can read them without the mutex while server threads may still be
    // running.
    std::atomic<int> demo_starts{0}, demo_stops{0}, holder_changes{0};
    std::atomic<bool> field_demo{false};
};

// One HTTP answer, copied out of the client's result so it outlives the connection. A status of 0
// means that no response came back at all.
struct Reply {
    int status = 0;
    // Holds nlohmann's discarded value when the response was not valid JSON; is_object() is false
    // for it.
    json body;
    httplib::Headers headers;
    // Gives the empty string for a missing header, so a comparison with an expected value simply
    // fails. The lookup ignores case, as httplib's Headers type does.
    std::string header(const std::string& name) const {
        const auto it = headers.find(name);
        return it == headers.end() ? "" : it->second;
    }
};

// Fixture that runs a store, a service and a server for each case, with the server loop on a
// thread of its own. Tests talk to it through call(), post() and login() over a socket, and reach
// into service_, store_ and hooks_ for what HTTP does not show. Time stands still unless a test
// moves now_, normally through advance(), which also runs the tick that passes pending changes on
// to the hooks.
class Api : public ::testing::Test {
protected:
    // Hashes the passwords once for the suite, and every case adds the same records to its own new
    // store. The order matters: one test takes alice's hash from index 0.
    static void SetUpTestSuite() {
        users_ = new std::vector<UserRecord>{
            {"alice", "Alice <i>&amp;", hash_password("alice-pw"), 0, std::nullopt},
            {"bob", "Bob", hash_password("bob-pw"), 0, std::nullopt},
            {"carol", "Carol", hash_password("carol-pw"), 0, std::nullopt}};
    }
    static void TearDownTestSuite() { delete users_; }

    // Each case has a store of its own; a restart within a case keeps it, as a real one does.
    void SetUp() override {
        // A new store for each case keeps changes such as a removed user or a new password from
        // reaching the next one.
        store_ = open_memory_store();
        store_->add_users(*users_);
        start();
    }
    void TearDown() override { stop(); }

    // Builds the service and server over the current store_ and hooks_. Whatever ran before must
    // have gone through stop() first, because assigning to a thread_ that is still joinable ends
    // the process.
    void start(std::string ui_dir = {}) {
        // The clock is read through the lambda at each call, so moving now_ takes effect in the
        // running service at once.
        service_ = std::make_unique<MatchService>(*store_, [this] { return now_.load(); });
        // Attached before the server exists, so no request can find the service without its media
        // side. With no hooks_ the service runs without media, and offers get a 503.
        if (hooks_) service_->attach_media(*hooks_);
        ApiServerOptions options;
        options.ui_dir = std::move(ui_dir);
        // The log can be written while a test reads it, so both sides take log_mutex_. The text is
        // one string with a line break after each entry, which lets tests search for the start of
        // a line.
        options.log = [this](const std::string& line) {
            std::lock_guard lock(log_mutex_);
            log_ += line + "\n";
        };
        server_ = std::make_unique<ApiServer>(*service_, options);
        // Port 0 makes the system pick a free port, and bind() returns the one chosen. Test runs
        // side by side therefore do not collide.
        port_ = server_->bind("127.0.0.1", 0);
        ASSERT_GT(port_, 0);
        // run() blocks until stop() is called, hence the separate thread.
        thread_ = std::thread([this] { server_->run(); });
        // Wait until it accepts.
        for (int i = 0; i < 200 && !client().Get("/api/state"); ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    }
    // The order matters: end the loop, wait for its thread, then destroy the server before the
    // service it holds a reference to. The checks let this run even when start() gave up before
    // making a thread.
    void stop() {
        if (server_) server_->stop();
        if (thread_.joinable()) thread_.join();
        server_.reset();
        service_.reset();
    }
    // Restarts with the media side present. The old hooks are replaced only after stop(), since
    // the old service still refers to them. The store and the clock carry over, and all the
    // counters begin at zero again.
    void restart_with_hooks() {
        stop();
        hooks_ = std::make_unique<RecordingHooks>();
        start();
    }

    // Each call gives a new client with its own connection, so threads in the race tests share
    // nothing on the client side.
    httplib::Client client() const { return httplib::Client("127.0.0.1", port_); }

    // Sends one request and returns the answer. An empty token means no Authorization header, a
    // body is ignored for GET and DELETE, and any method other than GET, POST or DELETE goes out
    // as PUT.
    Reply call(const std::string& method, const std::string& path, const std::string& token = {},
               const std::optional<std::string>& body = std::nullopt) {
        httplib::Client c = client();
        httplib::Headers h;
        if (!token.empty()) h.emplace("Authorization", "Bearer " + token);
        httplib::Result r =
            method == "GET"      ? c.Get(path.c_str(), h)
            : method == "POST"   ? c.Post(path.c_str(), h, body.value_or(""), "application/json")
            : method == "DELETE" ? c.Delete(path.c_str(), h)
                                 : c.Put(path.c_str(), h, body.value_or(""), "application/json");
        Reply reply;
        // With no response there is nothing to dereference; the status stays 0 and the caller's
        // status check fails with that number.
        if (!r) return reply;
        reply.status = r->status;
        reply.headers = r->headers;
        // The false turns parse exceptions off, so a page or an empty body does not abort the
        // test.
        reply.body = json::parse(r->body, nullptr, false);
        return reply;
    }
    Reply post(const std::string& path, const std::string& token, const json& body) {
        return call("POST", path, token, body.dump());
    }

    // Signs in and returns the token. A wrong status is reported but does not stop the test;
    // without a token in the reply the result is empty, and later calls then go out
    // unauthenticated.
    std::string login(const std::string& user, const std::string& password) {
        const Reply r = post("/api/login", {}, {{"username", user}, {"password", password}});
        EXPECT_EQ(r.status, 200) << r.body.dump();
        return r.body.value("token", "");
    }
    // Moves the clock and runs one tick. advance(0) is useful on its own: it hands over changes
    // that requests have queued, without letting time pass.
    void advance(Millis ms) {
        now_ += ms;
        service_->tick();
    }

    static std::vector<UserRecord>* users_;
    std::unique_ptr<Store> store_;
    // Milliseconds. Atomic because server threads read it through the clock lambda while the test
    // changes it.
    std::atomic<Millis> now_{1'000'000};
    std::unique_ptr<RecordingHooks> hooks_;
    std::unique_ptr<MatchService> service_;
    std::unique_ptr<ApiServer> server_;
    std::thread thread_;
    int port_ = 0;
    std::mutex log_mutex_;
    std::string log_;
};

std::vector<UserRecord>* Api::users_ = nullptr;

TEST_F(Api, CorsHeadersOnSuccessFailureProbeAndPreflight) {
    const Reply probe = call("GET", "/api/state");
    EXPECT_EQ(probe.status, 200);
    EXPECT_EQ(probe.header("Access-Control-Allow-Origin"), "*");
    EXPECT_EQ(probe.body["phase"], "lobby");

    const Reply failure = call("GET", "/api/me");
    EXPECT_EQ(failure.status, 401);
    EXPECT_EQ(failure.header("Access-Control-Allow-Origin"), "*");

    const Reply success = call("GET", "/api/me", login("alice", "alice-pw"));
    EXPECT_EQ(success.status, 200);
    EXPECT_EQ(success.header("Access-Control-Allow-Origin"), "*");

    httplib::Client c = client();
    const auto pre =
        c.Options("/api/slot", {{"Origin", "kx://app"},
                                {"Access-Control-Request-Method", "POST"},
                                {"Access-Control-Request-Headers", "content-type,authorization"}});
    // The preflight result is dereferenced below, so a missing response has to end the test here.
    ASSERT_TRUE(pre);
    // Any 2xx will do: both 200 and 204 give 2 in this integer division.
    EXPECT_EQ(pre->status / 100, 2);
    EXPECT_EQ(pre->get_header_value("Access-Control-Allow-Origin"), "*");
    // The header is a list whose order and other entries are left open, so the test only looks for
    // the methods it needs.
    const std::string methods = pre->get_header_value("Access-Control-Allow-Methods");
    EXPECT_NE(methods.find("GET"), std::string::npos);
    EXPECT_NE(methods.find("POST"), std::string::npos);
    const std::string headers = pre->get_header_value("Access-Control-Allow-Headers");
    EXPECT_NE(headers.find("Content-Type"), std::string::npos);
    EXPECT_NE(headers.find("Authorization"), std::string::npos);
}

TEST_F(Api, SignInMeAndLogoutRevokesTheToken) {
    const std::string token = login("alice", "alice-pw");
    // 64 hexadecimal digits at 4 bits each carry 256 bits.
    EXPECT_EQ(token.size(), 64u);
    EXPECT_EQ(token.find_first_not_of("0123456789abcdef"), std::string::npos);
    // The second sign-in must not end the first session either, since the older token is used for
    // the rest of the test.
    EXPECT_NE(login("alice", "alice-pw"), token) << "every sign-in gets a fresh token";

    const Reply me = call("GET", "/api/me", token);
    EXPECT_EQ(me.status, 200);
    EXPECT_EQ(me.body["display_name"], "Alice <i>&amp;") << "display names come back verbatim";
    EXPECT_TRUE(me.body["slot"].is_null());

    EXPECT_EQ(call("POST", "/api/logout", token).status, 200);
    for (const char* path : {"/api/me", "/api/lobby"}) {
        const Reply after = call("GET", path, token);
        EXPECT_EQ(after.status, 401) << path;
        EXPECT_TRUE(after.body["error"].is_string());
    }
    // Signing out needs a live session like any other call, so a second attempt with the same
    // token is refused.
    EXPECT_EQ(call("POST", "/api/logout", token).status, 401);

    // Nothing secret reaches the log.
    std::lock_guard lock(log_mutex_);
    // The lock is held to the end of the test, so no request may be added below: the server's log
    // callback would wait for this same mutex.
    EXPECT_EQ(log_.find(token), std::string::npos);
    EXPECT_EQ(log_.find("alice-pw"), std::string::npos);
    // Shows that the searches above ran over a log that really has the sign-in entry, in the form
    // method, path, status.
    EXPECT_NE(log_.find("POST /api/login 200 "), std::string::npos);
}

TEST_F(Api, RefusalsCarryStatusAndErrorText) {
    const std::string t = login("bob", "bob-pw");
    struct Case {
        const char* method;
        const char* path;
        bool auth;
        std::optional<std::string> body;
        int status;
    };
    // The expected codes depend on the state: bob is signed in but holds no station, so
    // well-formed ready and offer requests give 409 while malformed ones give 400. An unknown path
    // gives 404, a known path with the wrong method 405. Only one row fails bob's sign-in with a
    // wrong password, well short of the five failures that block a name.
    const Case cases[] = {
        {"POST", "/api/login", false, "{\"username\": \"bob\",", 400},
        {"POST", "/api/login", false, R"({"username": "bob", "password": 5})", 400},
        {"POST", "/api/login", false, R"(["bob", "bob-pw"])", 400},
        {"POST", "/api/login", false, R"({"username": "bob", "password": "nope"})", 401},
        {"POST", "/api/login", false, R"({"username": "nobody", "password": "bob-pw"})", 401},
        {"POST", "/api/slot", true, R"({"slot": 1})", 400},
        {"POST", "/api/slot", true, R"({})", 400},
        {"POST", "/api/slot", true, R"({"slot": "Green3"})", 400},
        {"POST", "/api/slot", true, "", 400},
        {"POST", "/api/ready", true, R"({"ready": "yes"})", 400},
        {"POST", "/api/ready", true, R"({"ready": true})", 409},
        {"POST", "/api/match", true, R"({"cmd": "launch"})", 400},
        {"POST", "/api/match", true, R"({"cmd": ["start"]})", 400},
        {"POST", "/api/offer", true, R"({"type": "answer", "sdp": "v=0"})", 400},
        {"POST", "/api/offer", true, R"({"type": "offer", "sdp": 1})", 400},
        {"POST", "/api/offer", true, R"({"type": "offer", "sdp": "v=0", "spectate": "yes"})", 400},
        {"POST", "/api/offer", true, R"({"type": "offer", "sdp": "v=0", "spectate": true})", 400},
        {"POST", "/api/offer", true, R"({"type": "offer", "sdp": "v=0"})", 409},
        {"POST", "/api/slot", true, std::string(kMaxBodyBytes + 1, ' '), 413},
        {"POST", "/api/slot", false, R"({"slot": "Red1"})", 401},
        {"GET", "/api/lobby", false, std::nullopt, 401},
        {"GET", "/api/nothing", true, std::nullopt, 404},
        {"GET", "/index.htm", false, std::nullopt, 404},
        {"GET", "/api/login", false, std::nullopt, 405},
        {"POST", "/api/state", false, "{}", 405},
        {"DELETE", "/api/me", true, std::nullopt, 405},
        {"PUT", "/", false, "{}", 405},
    };
    for (const Case& c : cases) {
        const Reply r = call(c.method, c.path, c.auth ? t : "", c.body);
        // The body is cut to 60 characters so that the oversized row does not flood a failure
        // message.
        const std::string what =
            std::string(c.method) + " " + c.path + " " + c.body.value_or("").substr(0, 60);
        EXPECT_EQ(r.status, c.status) << what;
        // Must come before the lookups: indexing a const json by key is only valid on an object.
        ASSERT_TRUE(r.body.is_object()) << what;
        ASSERT_TRUE(r.body["error"].is_string()) << what;
        EXPECT_FALSE(r.body["error"].get<std::string>().empty()) << what;
        EXPECT_EQ(r.header("Access-Control-Allow-Origin"), "*") << what;
    }
    EXPECT_EQ(call("GET", "/api/me", "not-a-token").status, 401);

    // A chunked body has no length up front; it is cut off at the limit all the same.
    httplib::Client c = client();
    std::size_t sent = 0;
    const auto chunked = c.Post(
        "/api/login",
        [&](std::size_t, httplib::DataSink& sink) {
            const std::string piece(4096, ' ');
            // The body ends after four times the limit, so the test finishes even if the server
            // never cuts it off. Reaching that point is no success; the 413 below decides.
            if (sent > 4 * kMaxBodyBytes) {
                sink.done();
            } else {
                sent += piece.size();
                sink.write(piece.data(), piece.size());
            }
            return true;
        },
        "application/json");
    ASSERT_TRUE(chunked);
    EXPECT_EQ(chunked->status, 413);
    EXPECT_TRUE(json::parse(chunked->body).contains("error"));
    // An escaped line break in the path cannot forge a log line.
    EXPECT_EQ(call("GET", "/api/x%0AGET%20/api/forged%20200%200.1ms").status, 404);
    {
        // The inner block frees the lock before the next request, which has to be logged under it.
        std::lock_guard lock(log_mutex_);
        // The search text starts with a line break: the path may show up inside its own entry,
        // just not at the start of a line.
        EXPECT_EQ(log_.find("\nGET /api/forged"), std::string::npos) << log_;
    }
    // A body of exactly the limit is read (and refused only for what it says).
    EXPECT_EQ(call("POST", "/api/slot", t, std::string(kMaxBodyBytes, ' ')).status, 400);
}

TEST_F(Api, RepeatedFailedSignInsAreLimitedPerNameAndAddress) {
    for (int i = 0; i < 5; ++i) {
        EXPECT_EQ(post("/api/login", {}, {{"username", "carol"}, {"password", "guess"}}).status,
                  401);
    }
    // The sixth attempt has the right password and is still refused, so the block is checked ahead
    // of the password's result.
    const Reply blocked = post("/api/login", {}, {{"username", "carol"}, {"password", "carol-pw"}});
    EXPECT_EQ(blocked.status, 429);
    EXPECT_NE(blocked.body["error"].get<std::string>().find("Try again"), std::string::npos);
    EXPECT_EQ(blocked.header("Access-Control-Allow-Origin"), "*");
    // Another name from the same address is not affected.
    login("bob", "bob-pw");
    // Only the clock moves, with no tick, so the block has to run out by comparing times when the
    // next sign-in arrives.
    now_ += 61'000;
    login("carol", "carol-pw");
}

TEST_F(Api, ASecondServerCannotTakeAPortInUse) {
    ApiServer second(*service_, {{}, [](const std::string&) {}, 2});
    // bind() must report the port as taken instead of sharing it, or some requests could land on
    // the wrong server. The call below shows that the first server is undisturbed.
    EXPECT_EQ(second.bind("127.0.0.1", port_), -1);
    EXPECT_EQ(call("GET", "/api/state").status, 200);
}

TEST_F(Api, TakingLeavingAndReadyInTheLobby) {
    const std::string alice = login("alice", "alice-pw");
    const std::string bob = login("bob", "bob-pw");

    EXPECT_EQ(post("/api/slot", alice, {{"slot", "Red1"}}).status, 200);
    EXPECT_EQ(post("/api/ready", alice, {{"ready", true}}).status, 200);

    const Reply taken = post("/api/slot", bob, {{"slot", "Red1"}});
    EXPECT_EQ(taken.status, 409);
    // The refusal names the holder by display name, unescaped, so a page can show who has the
    // station.
    EXPECT_NE(taken.body["error"].get<std::string>().find("Alice <i>&amp;"), std::string::npos);

    // Taking the station one holds changes nothing; taking another releases it and clears ready.
    EXPECT_EQ(post("/api/slot", alice, {{"slot", "Red1"}}).status, 200);
    Reply lobby = call("GET", "/api/lobby", bob);
    EXPECT_EQ(lobby.body["lobby"]["slots"]["Red1"]["ready"], true);
    EXPECT_EQ(post("/api/slot", alice, {{"slot", "Blue1"}}).status, 200);
    EXPECT_EQ(post("/api/slot", bob, {{"slot", "Red1"}}).status, 200);

    lobby = call("GET", "/api/lobby", alice);
    ASSERT_EQ(lobby.status, 200);
    EXPECT_EQ(lobby.body["phase"], "lobby");
    // No hooks are attached in this test, so there are no live connections to list.
    EXPECT_EQ(lobby.body["connected"], json::array());
    // Refers into lobby, so lobby must not be assigned again while slots is in use.
    const json& slots = lobby.body["lobby"]["slots"];
    ASSERT_EQ(slots.size(), 4u);
    for (const char* name : {"Red1", "Red2", "Blue1", "Blue2"}) {
        const json& s = slots[name];
        EXPECT_TRUE(s["robot"].is_string() && !s["robot"].get<std::string>().empty()) << name;
        EXPECT_TRUE(s["auto"].is_string() && !s["auto"].get<std::string>().empty()) << name;
        EXPECT_TRUE(s["ready"].is_boolean()) << name;
    }
    EXPECT_EQ(slots["Red1"]["user"], "bob");
    EXPECT_EQ(slots["Blue1"]["user"], "alice");
    EXPECT_EQ(slots["Blue1"]["display_name"], "Alice <i>&amp;");
    // Alice was ready at Red1; the move to Blue1 cleared it.
    EXPECT_EQ(slots["Blue1"]["ready"], false);
    EXPECT_TRUE(slots["Red2"]["user"].is_null());
    EXPECT_EQ(call("GET", "/api/me", alice).body["slot"], "Blue1");

    // A null slot gives up the current station without taking another.
    EXPECT_EQ(post("/api/slot", alice, {{"slot", nullptr}}).status, 200);
    EXPECT_TRUE(call("GET", "/api/me", alice).body["slot"].is_null());
    EXPECT_TRUE(call("GET", "/api/lobby", bob).body["lobby"]["slots"]["Blue1"]["user"].is_null());
    // Withdrawing ready needs a station as well, so even false is refused here.
    EXPECT_EQ(post("/api/ready", alice, {{"ready", false}}).status, 409);
}

TEST_F(Api, SigningOutEverywhereGivesUpTheStationAndEndsTheConnections) {
    restart_with_hooks();
    // Two sessions of one user, as with two open pages.
    const std::string bob[2] = {login("bob", "bob-pw"), login("bob", "bob-pw")};
    const std::string alice = login("alice", "alice-pw");
    EXPECT_EQ(post("/api/slot", bob[0], {{"slot", "Red1"}}).status, 200);
    EXPECT_EQ(post("/api/ready", bob[0], {{"ready", true}}).status, 200);

    // One page signs out; the other still holds the station.
    EXPECT_EQ(call("POST", "/api/logout", bob[0]).status, 200);
    EXPECT_EQ(call("GET", "/api/me", bob[1]).body["slot"], "Red1");
    // Nothing may reach the media side while one session is left, or the page still open would
    // lose its connection.
    EXPECT_EQ(hooks_->holder_changes, 0);

    EXPECT_EQ(call("POST", "/api/logout", bob[1]).status, 200);
    EXPECT_TRUE(call("GET", "/api/lobby", alice).body["lobby"]["slots"]["Red1"]["user"].is_null());
    EXPECT_EQ(hooks_->holder_changes, 1);
    {
        std::lock_guard lock(hooks_->mutex);
        EXPECT_EQ(hooks_->signed_out_users, std::vector<std::string>{"bob"});
    }
    post("/api/slot", alice, {{"slot", "Red2"}});
    post("/api/ready", alice, {{"ready", true}});
    // A start needs at least one holder and every holder ready. Bob was ready at Red1, so what
    // counts here is that his station was freed.
    EXPECT_EQ(post("/api/match", alice, {{"cmd", "start"}}).status, 200)
        << "the station left behind no longer blocks the match";
    // Signing in again gives nothing back.
    EXPECT_TRUE(call("GET", "/api/me", login("bob", "bob-pw")).body["slot"].is_null());
}

TEST_F(Api, SessionsOutliveARestartAndEndWhenTheUserIsRemovedOrTheirPasswordReset) {
    const std::string bob = login("bob", "bob-pw");
    const std::string carol = login("carol", "carol-pw");
    restart_with_hooks();  // a new service over the same store: a restart
    EXPECT_EQ(call("GET", "/api/me", bob).status, 200);
    EXPECT_EQ(call("GET", "/api/me", carol).body["display_name"], "Carol");
    EXPECT_EQ(post("/api/slot", bob, {{"slot", "Red1"}}).status, 200);

    // The users command (another writer) renames carol, resets her password and removes bob.
    store_->set_display_name("carol", "Caroline");
    // Edits made straight in the store reach the running service through this call. Carol's
    // existing token then shows the new name, so a rename does not end a session.
    service_->refresh_sessions();
    EXPECT_EQ(call("GET", "/api/me", carol).body["display_name"], "Caroline");
    // The stored hash works for any user, so from here on carol signs in with "alice-pw". Changing
    // the password ends her sessions, unlike the rename before.
    store_->set_password("carol", (*users_)[0].password_hash);  // alice's password now
    store_->remove_user("bob");
    service_->refresh_sessions();
    for (const std::string& token : {bob, carol}) {
        EXPECT_EQ(call("GET", "/api/me", token).status, 401);
    }
    const std::string alice = login("alice", "alice-pw");
    EXPECT_TRUE(call("GET", "/api/lobby", alice).body["lobby"]["slots"]["Red1"]["user"].is_null());
    {
        std::lock_guard lock(hooks_->mutex);
        std::vector<std::string> out = hooks_->signed_out_users;
        // The order in which the two users are reported is not part of the rule, so the list is
        // sorted before comparing.
        std::sort(out.begin(), out.end());
        EXPECT_EQ(out, (std::vector<std::string>{"bob", "carol"}));
    }
    EXPECT_EQ(post("/api/login", {}, {{"username", "carol"}, {"password", "carol-pw"}}).status,
              401);
    EXPECT_EQ(call("GET", "/api/me", login("carol", "alice-pw")).status, 200);
    EXPECT_EQ(post("/api/login", {}, {{"username", "bob"}, {"password", "bob-pw"}}).status, 401);
}

// A holder is present while they send requests or keep a live driver connection (the recording
// hooks report Blue2's as live). After a minute of neither, the station is given up.
TEST_F(Api, AnAbsentHolderLosesTheStationAfterAMinute) {
    restart_with_hooks();
    const std::string bob = login("bob", "bob-pw");
    const std::string carol = login("carol", "carol-pw");
    const std::string alice = login("alice", "alice-pw");
    post("/api/slot", bob, {{"slot", "Red1"}});
    post("/api/slot", carol, {{"slot", "Blue2"}});
    // Asks with alice's token, so looking does not count as a sign of life for bob or carol. A
    // free station comes back as the empty string.
    const auto holder = [&](const char* station) {
        const json u = call("GET", "/api/lobby", alice).body["lobby"]["slots"][station]["user"];
        return u.is_null() ? std::string() : u.get<std::string>();
    };
    advance(59'000);
    EXPECT_EQ(holder("Red1"), "bob");
    // This request restarts bob's minute at 59 s, so the next check falls 118.9 s after he took
    // the station but only 59.9 s after his last request.
    EXPECT_EQ(call("GET", "/api/me", bob).status, 200) << "a request is a sign of life";
    advance(59'900);
    EXPECT_EQ(holder("Red1"), "bob") << "59.9 s after the last request";
    EXPECT_EQ(hooks_->holder_changes, 0);
    // Now 61 s since bob's last request, past the limit of 60 s.
    advance(1'100);
    EXPECT_EQ(holder("Red1"), "") << "60 s and a check later";
    EXPECT_EQ(hooks_->holder_changes, 1);
    // Carol has been silent for 59 + 59.9 + 1.1 = 120 s; only the live connection reported for
    // Blue2 keeps her there.
    EXPECT_EQ(holder("Blue2"), "carol") << "no request in two minutes, but driving";
    EXPECT_EQ(call("GET", "/api/me", bob).status, 200) << "still signed in";

    // Taking a station is a request too: the clock starts again for the new holder.
    advance(1'000);
    post("/api/slot", bob, {{"slot", "Red2"}});
    // 59 s after taking Red2 but 60 s after the request before it. Bob would be at the limit if
    // taking the station did not count.
    advance(59'000);
    EXPECT_EQ(holder("Red2"), "bob");
}

TEST_F(Api, TwoUsersRacingForOneStationExactlyOneWins) {
    const std::string tokens[2] = {login("alice", "alice-pw"), login("bob", "bob-pw")};
    for (int round = 0; round < 200; ++round) {
        std::atomic<int> go{0};
        // Plain ints are enough: each thread writes its own element, and the joins come before the
        // reads.
        int status[2] = {0, 0};
        std::thread racers[2];
        for (int i = 0; i < 2; ++i) {
            racers[i] = std::thread([&, i] {
                httplib::Client c = client();
                c.set_keep_alive(false);
                const httplib::Headers h{{"Authorization", "Bearer " + tokens[i]}};
                // The client and headers are ready by now, so once both threads have counted
                // themselves in, only the request is left to do. Spinning releases them closer
                // together than a sleep would.
                ++go;
                while (go.load() < 2) {
                }
                const auto r = c.Post("/api/slot", h, R"({"slot":"Blue2"})", "application/json");
                // -1 marks a request with no response, which fits neither accepted pair of
                // results.
                status[i] = r ? r->status : -1;
            });
        }
        for (auto& t : racers) t.join();
        ASSERT_TRUE((status[0] == 200 && status[1] == 409) ||
                    (status[0] == 409 && status[1] == 200))
            << "round " << round << ": " << status[0] << " " << status[1];
        const int winner = status[0] == 200 ? 0 : 1;
        // The replies alone are not enough: the lobby must show the user who was told 200, not the
        // one who was told 409.
        const json slots = call("GET", "/api/lobby", tokens[0]).body["lobby"]["slots"];
        ASSERT_EQ(slots["Blue2"]["user"], winner == 0 ? "alice" : "bob");
        // The winner leaves so the next round starts with a free station.
        ASSERT_EQ(post("/api/slot", tokens[winner], {{"slot", nullptr}}).status, 200);
    }
}

TEST_F(Api, MatchStartAndResetFollowThePolicy) {
    restart_with_hooks();
    const std::string alice = login("alice", "alice-pw");
    const std::string bob = login("bob", "bob-pw");
    const auto match = [&](const std::string& t, const char* cmd) {
        return post("/api/match", t, {{"cmd", cmd}});
    };

    EXPECT_EQ(match(alice, "start").status, 409) << "nobody holds a station";
    post("/api/slot", alice, {{"slot", "Red1"}});
    post("/api/slot", bob, {{"slot", "Blue1"}});
    post("/api/ready", alice, {{"ready", true}});
    const Reply unready = match(alice, "start");
    EXPECT_EQ(unready.status, 409);
    // The refusal tells which station is holding things up and who sits there.
    EXPECT_NE(unready.body["error"].get<std::string>().find("Blue1 (Bob)"), std::string::npos);
    post("/api/ready", bob, {{"ready", true}});

    EXPECT_EQ(match(alice, "start").status, 200);
    EXPECT_EQ(match(bob, "start").status, 409) << "already running";
    EXPECT_EQ(call("POST", "/api/demo", bob).status, 409) << "demo while a match runs";
    // The first tick takes the start over at the current time; the next one, 3,000 ms later, ends
    // the countdown and leaves the full 30 seconds of the auto phase.
    advance(0);
    advance(3'000);
    Reply state = call("GET", "/api/state");
    EXPECT_EQ(state.body["phase"], "auto");
    EXPECT_EQ(state.body["time_left"], 30);
    EXPECT_EQ(state.body["scores"], (json{{"red", 7}, {"blue", 3}}));
    EXPECT_EQ(call("GET", "/api/lobby", bob).body["connected"], json::array({"Blue2"}));

    EXPECT_EQ(match(bob, "reset").status, 200) << "anyone signed in may reset";
    advance(0);
    EXPECT_EQ(call("GET", "/api/state").body["phase"], "lobby");
    EXPECT_EQ(match(alice, "start").status, 200);
    advance(0);
    // Four steps of 50 s make 200 s, enough to settle the match. Each step stays under the
    // one-minute absence limit; a single jump would cost both players their stations.
    for (int i = 0; i < 4; ++i) {
        advance(50'000);
        // The players' pages keep asking, so they keep their stations.
        call("GET", "/api/lobby", alice);
        call("GET", "/api/lobby", bob);
    }
    EXPECT_EQ(call("GET", "/api/state").body["phase"], "settled");
    EXPECT_EQ(match(alice, "start").status, 200) << "a settled match may be followed by a new one";
    advance(0);

    std::lock_guard lock(hooks_->mutex);
    // The first match stops at AutoStart because of the reset, the second runs through, and the
    // third has only begun. Starting from a settled match adds no "Reset". The 50 s steps span
    // several cues at once, and each must still arrive once and in order.
    EXPECT_EQ(hooks_->cues,
              (std::vector<std::string>{"Staged", "CountdownStart", "AutoStart", "Reset", "Staged",
                                        "CountdownStart", "AutoStart", "AutoEnd", "TeleopStart",
                                        "EndgameUnlocked", "Final20", "MatchEnd", "Settled",
                                        "Staged", "CountdownStart"}));
}

TEST_F(Api, DemoStartAndStop) {
    restart_with_hooks();
    const std::string carol = login("carol", "carol-pw");
    EXPECT_EQ(call("POST", "/api/demo/stop", carol).status, 409) << "no demo running";
    EXPECT_EQ(call("POST", "/api/demo", carol).status, 200);
    EXPECT_EQ(call("POST", "/api/demo", carol).status, 409) << "already running";
    // A running demo blocks a match, just as a running match blocks a demo.
    EXPECT_EQ(post("/api/match", carol, {{"cmd", "start"}}).status, 409);
    advance(0);
    EXPECT_EQ(hooks_->demo_starts, 1) << "handed over by the ticker, in order with the cues";
    advance(3'000);
    Reply state = call("GET", "/api/state");
    EXPECT_EQ(state.body["demo"], true);
    EXPECT_EQ(state.body["phase"], "auto");

    EXPECT_EQ(call("POST", "/api/demo/stop", carol).status, 200);
    advance(0);
    EXPECT_EQ(hooks_->demo_stops, 1);
    state = call("GET", "/api/state");
    EXPECT_EQ(state.body["demo"], false);
    EXPECT_EQ(state.body["phase"], "lobby");

    // A reset ends a running demo as well.
    EXPECT_EQ(call("POST", "/api/demo", carol).status, 200);
    EXPECT_EQ(post("/api/match", carol, {{"cmd", "reset"}}).status, 200);
    EXPECT_EQ(call("GET", "/api/state").body["demo"], false);
    advance(0);
    // The second stop is counted even though that demo started and ended between two ticks.
    EXPECT_EQ(hooks_->demo_stops, 2);
    EXPECT_FALSE(hooks_->field_demo);
}

TEST_F(Api, AFinishedDemoIsOver) {
    restart_with_hooks();
    const std::string carol = login("carol", "carol-pw");
    EXPECT_EQ(call("POST", "/api/demo", carol).status, 200);
    advance(0);
    // One jump is fine here: nobody holds a station that could be lost, and a single tick has to
    // carry the demo to its end.
    advance(200'000);
    Reply state = call("GET", "/api/state");
    EXPECT_EQ(state.body["phase"], "settled");
    EXPECT_EQ(state.body["demo"], false);
    EXPECT_EQ(call("GET", "/api/lobby", carol).body["demo"], false);
    // A demo that runs out is reported as stopped exactly once, without any request for it.
    EXPECT_EQ(hooks_->demo_stops, 1);
    EXPECT_FALSE(hooks_->field_demo);
    EXPECT_EQ(call("POST", "/api/demo/stop", carol).status, 409) << "nothing left to stop";

    // Without a reset: another demo, and after it a match.
    EXPECT_EQ(call("POST", "/api/demo", carol).status, 200);
    advance(0);
    EXPECT_EQ(call("GET", "/api/state").body["demo"], true);
    advance(200'000);
    // Taken after the long jump; a station taken before it would be given up for absence.
    post("/api/slot", carol, {{"slot", "Red2"}});
    post("/api/ready", carol, {{"ready", true}});
    EXPECT_EQ(post("/api/match", carol, {{"cmd", "start"}}).status, 200);
    advance(0);
    state = call("GET", "/api/state");
    // No time has passed since the start was handed over, so the countdown is still running.
    EXPECT_EQ(state.body["phase"], "countdown");
    EXPECT_EQ(state.body["demo"], false);
    EXPECT_FALSE(hooks_->field_demo);
}

// The field must follow the demo flag whatever order starts and resets come in, and however
// they interleave: the changes reach it in the order they were made.
TEST_F(Api, DemoStartsAndResetsReachTheFieldInOrder) {
    restart_with_hooks();
    const std::string carol = login("carol", "carol-pw");
    // These lambdas return the status instead of checking it, so the racing threads can ignore it.
    const auto start = [&] { return call("POST", "/api/demo", carol).status; };
    const auto reset = [&] { return post("/api/match", carol, {{"cmd", "reset"}}).status; };
    const auto agree = [&](const std::string& what) {
        // The tick has to come first: requests change the flag the state reply shows, but the
        // hooks learn of it only from a tick.
        advance(0);
        const bool demo = call("GET", "/api/state").body["demo"];
        EXPECT_EQ(hooks_->field_demo.load(), demo) << what;
    };
    // Both within one tick of the ticker, in either order.
    EXPECT_EQ(start(), 200);
    EXPECT_EQ(reset(), 200);
    agree("start then reset");
    EXPECT_EQ(reset(), 200);
    EXPECT_EQ(start(), 200);
    agree("reset then start");
    for (int round = 0; round < 100; ++round) {
        // A demo may be left over from the round before, so each round begins with a reset that
        // has already reached the field.
        reset();
        advance(0);
        std::atomic<int> go{0};
        std::thread racers[2];
        for (int i = 0; i < 2; ++i) {
            racers[i] = std::thread([&, i] {
                ++go;
                while (go.load() < 2) {
                }
                // Either request may win, so the demo may end up on or off. The test asks only
                // that the service and the field agree on it.
                i == 0 ? start() : reset();
            });
        }
        for (auto& t : racers) t.join();
        agree("round " + std::to_string(round));
        // agree() reports a mismatch without stopping, so the loop ends here instead of repeating
        // the failure in later rounds.
        if (::testing::Test::HasFailure()) break;
    }
}

TEST_F(Api, OfferWithoutMediaIsUnavailableAndWithMediaReachesIt) {
    // No hooks are attached yet, so a valid offer from a station holder gets as far as the missing
    // media side.
    const std::string alice = login("alice", "alice-pw");
    post("/api/slot", alice, {{"slot", "Red2"}});
    const Reply none = post("/api/offer", alice, {{"type", "offer"}, {"sdp", "v=0"}});
    EXPECT_EQ(none.status, 503);
    EXPECT_EQ(none.body["error"], "video is not available on this server");

    restart_with_hooks();
    const std::string bob = login("bob", "bob-pw");
    // Alice held Red2 before the restart. Bob can take it because stations live in the service,
    // while sessions are in the store.
    post("/api/slot", bob, {{"slot", "Red2"}});
    const Reply drive = post("/api/offer", bob, {{"type", "offer"}, {"sdp", "v=0 drive"}});
    EXPECT_EQ(drive.status, 200);
    // The request named no slot, so the core filled in the station bob holds.
    EXPECT_EQ(drive.body["sdp"], "v=0 answer for Red2");
    // A spectator names the station to watch. Bob still holds Red2 here, and the offer must carry
    // Blue1 all the same.
    const Reply watch =
        post("/api/offer", bob,
             {{"type", "offer"}, {"sdp", "v=0 watch"}, {"slot", "Blue1"}, {"spectate", true}});
    EXPECT_EQ(watch.status, 200);

    // A refusal of the media side keeps its status, text and retry hint.
    {
        // Released at the end of the block, because offer() takes the same mutex while answering
        // the next request.
        std::lock_guard lock(hooks_->mutex);
        hooks_->refusal = {503, {}, "Too many video connections are being set up right now.", 1};
    }
    const Reply busy = post("/api/offer", bob, {{"type", "offer"}, {"sdp", "v=0 busy"}});
    EXPECT_EQ(busy.status, 503);
    EXPECT_EQ(busy.header("Retry-After"), "1");
    EXPECT_EQ(busy.body["error"], hooks_->refusal.error);

    std::lock_guard lock(hooks_->mutex);
    // Three and not two, since the refused offer was recorded as well.
    ASSERT_EQ(hooks_->offers.size(), 3u);
    EXPECT_EQ(hooks_->offers[0].user, "bob");
    EXPECT_EQ(hooks_->offers[0].slot, "Red2");
    EXPECT_FALSE(hooks_->offers[0].spectate);
    EXPECT_EQ(hooks_->offers[0].sdp, "v=0 drive");
    EXPECT_EQ(hooks_->offers[1].slot, "Blue1");
    EXPECT_TRUE(hooks_->offers[1].spectate);
}

TEST_F(Api, ServesOnlyThePageFilesOfItsDirectory) {
    namespace fs = std::filesystem;
    // A writable array, because mkdtemp replaces the X characters in place with the name it made.
    char tmpl[] = "/tmp/kx-ui-XXXXXX";
    const fs::path root = ::mkdtemp(tmpl);
    fs::create_directories(root / "ui");
    // Each stream is a temporary, closed at the end of its statement, so the content is on disk
    // before the server starts.
    std::ofstream(root / "ui" / "index.html") << "<!doctype html><title>t</title>";
    std::ofstream(root / "ui" / "app.js") << "console.log(1)";
    std::ofstream(root / "ui" / "style.css") << "body{}";
    // Inside the served directory but not a page file, so its type has to keep it out. The file
    // below is the opposite case: a page type, but outside the directory.
    std::ofstream(root / "ui" / "secret.txt") << "SECRET-CONTENT";
    std::ofstream(root / "outside.html") << "OUTSIDE-CONTENT";
    // The fixture already started a server without a directory; it has to be gone before start()
    // runs again.
    stop();
    start((root / "ui").string());

    httplib::Client c = client();
    // A null body means the content is not compared, as for the error replies, where only status
    // and type are fixed.
    const struct {
        const char* path;
        int status;
        const char* type;
        const char* body;
    } cases[] = {
        {"/", 200, "text/html; charset=utf-8", "<!doctype html><title>t</title>"},
        {"/index.html", 200, "text/html; charset=utf-8", "<!doctype html><title>t</title>"},
        {"/app.js", 200, "text/javascript; charset=utf-8", "console.log(1)"},
        {"/style.css", 200, "text/css; charset=utf-8", "body{}"},
        {"/secret.txt", 404, "application/json", nullptr},
        {"/../outside.html", 404, "application/json", nullptr},
        {"/%2e%2e/outside.html", 404, "application/json", nullptr},
    };
    for (const auto& k : cases) {
        const auto r = c.Get(k.path);
        ASSERT_TRUE(r) << k.path;
        EXPECT_EQ(r->status, k.status) << k.path;
        EXPECT_EQ(r->get_header_value("Content-Type"), k.type) << k.path;
        if (k.body) EXPECT_EQ(r->body, k.body) << k.path;
        EXPECT_EQ(r->body.find("OUTSIDE-CONTENT"), std::string::npos) << k.path;
        EXPECT_EQ(r->body.find("SECRET-CONTENT"), std::string::npos) << k.path;
    }
    fs::remove_all(root);
}

// Requests are answered below the video and the driving: the I/O thread and the workers run at
// the listener's nice value, and the caller's own priority is left alone.
TEST(HttpThreads, RequestsAreReadAndAnsweredBelowNormalPriority) {
    // Read up front so that the last check can show this thread's value did not move.
    const int caller = this_thread_priority().nice;
    ListenerLimits limits;
    limits.workers = 2;
    limits.nice = 10;
    // -100 lies outside the range of nice values, so it can only mean that the handler never ran.
    std::atomic<int> seen{-100};
    HttpListener listener(
        limits, {},
        {[&](HttpRequest&) {
             seen = this_thread_priority().nice;
             return HttpResponse{200, "text/plain", "ok"};
         },
         [](int status) { return HttpResponse{status}; }, [](const HttpRequest&, int, double) {}});
    const int port = listener.bind("127.0.0.1", 0);
    ASSERT_GT(port, 0);
    std::atomic<int> io_nice{-100};
    std::thread io([&] {
        listener.run();
        // Read on the same thread after run() returns, because on Linux the nice value belongs to
        // a single thread.
        io_nice = this_thread_priority().nice;
    });
    httplib::Client client("127.0.0.1", port);
    const auto res = client.Get("/anything");
    // Stop and join come before the checks: a failed ASSERT returns at once, and destroying a
    // thread that is still joinable ends the process.
    listener.stop();
    io.join();
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 200);
    // A higher nice value means a lower priority, and the listener only ever lowers it. From 0 the
    // result is 10; if the tests already run at 15, it stays 15.
    EXPECT_EQ(seen.load(), std::max(caller, 10)) << "the worker that answered";
    EXPECT_EQ(io_nice.load(), std::max(caller, 10)) << "the I/O thread";
    EXPECT_EQ(this_thread_priority().nice, caller);
}

}  // namespace
}  // namespace kx
