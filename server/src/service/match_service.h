// Everything the HTTP interface does, as plain calls: sign-in, the lobby, the demo flag and the
// match timeline, plus the queue of timeline cues handed to the media side. Thread-safe.
#pragma once

#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/lobby.h"
#include "core/presence.h"
#include "core/timeline.h"
#include "service/media_side.h"
#include "signin_policy/sign_in_gate.h"
#include "store/session_cache.h"
#include "store/store.h"

namespace kx {

// An answer of the service: HTTP-style status (200 on success) and an error text for people.
struct Outcome {
    int status = 200;
    std::string error;
    bool ok() const { return status >= 200 && status < 300; }
};

struct LoginOutcome : Outcome {
    std::string token;
    Millis retry_after = 0;  // with 429 and 503: when to try again
};

// Who sent a request: 200 with the user, 401 for an unknown or ended session, 503 when the
// session is not cached and the store cannot be reached to look it up.
struct SessionCheck {
    int status = 200;
    std::string user;
};

struct MeInfo {
    std::string user;
    std::string display_name;
    std::optional<std::string> slot;
};

class MatchService final : public GameContext {
public:
    // Monotonic real time in milliseconds; tests pass a hand-driven clock.
    using Clock = std::function<Millis()>;

    // The service reads and writes accounts and sessions in `accounts`, which it does not own.
    MatchService(Store& accounts, Clock clock, double time_scale = 1.0,
                 TimelineDurations durations = {}, Millis absence_limit = Presence::kAbsenceLimit,
                 SignInPolicy sign_in = {});

    // The media side, which the service does not own. It is attached before the ticker and the
    // HTTP threads start and detached once they have ended, before it goes (main.cpp); so it
    // outlives every call these threads make into it. Without one (and in tests of the HTTP
    // side alone) nothing streams and an offer gets 503.
    void attach_media(MediaSide& media) { media_ = &media; }
    void detach_media();
    MediaSide& media() { return *media_; }

    LoginOutcome login(const std::string& user, const std::string& password,
                       const std::string& address);
    // Ends the session; the user's last one also gives up their station and ends their
    // connections. 503 when the store cannot be reached (the token stops working here anyway).
    Outcome logout(std::string_view token);
    // The signed-in user of a request; counts as a sign of life for that user.
    SessionCheck user_for(std::string_view token);
    MeInfo me(const std::string& user) const;

    Outcome take_slot(const std::string& user, const std::optional<std::string>& slot);
    Outcome set_ready(const std::string& user, bool ready);
    Outcome start_demo(const std::string& user);
    Outcome stop_demo(const std::string& user);
    Outcome start_match(const std::string& user);
    Outcome reset_match(const std::string& user);
    OfferResult offer(const std::string& user, const std::optional<std::string>& slot,
                      bool spectate, std::string sdp);

    // Advances the timeline to now, ends a demo match that has settled, gives up the stations of
    // absent holders, and hands every pending change to the media side, in order, outside the
    // service's lock. Called by the ticker thread only.
    void tick();
    // Runs tick() every `period` until stop_ticker(); blocks.
    void run_ticker(std::chrono::milliseconds period);
    void stop_ticker();

    // Follows the store: sessions ended elsewhere (signed out on another server, the user
    // removed or their password reset) stop working here, and a user left with none gives up
    // their station and connections as on signing out. Reports losing and finding the store.
    void refresh_sessions();
    // Runs refresh_sessions() every `period` until stop_session_watch(); blocks.
    void run_session_watch(std::chrono::milliseconds period);
    void stop_session_watch();

    // GameContext
    LobbySnapshot lobby() const override;
    MatchStatus match() const override;
    bool signed_in(const std::string& user) const override { return sessions_.signed_in(user); }

private:
    // What tick() hands to the media side, in the order it happened.
    struct Change {
        enum class Kind { Cue, DemoOn, DemoOff } kind = Kind::Cue;
        TimelineEvent event{};
    };

    Millis match_now() const;
    void queue(std::vector<TimelineEvent> events);  // under mutex_
    void queue_demo(bool on);                       // under mutex_
    void release_absent_holders();
    void signed_out_everywhere(const std::string& user);
    std::string display_name_of(const std::string& user) const;

    Store& accounts_;
    Clock clock_;
    double time_scale_;
    Millis origin_;
    SessionCache sessions_;
    Presence presence_;
    Millis next_presence_check_ = 0;  // ticker thread only
    SignInGate sign_in_;
    MediaSide* media_;

    mutable std::mutex mutex_;  // guards everything below
    Lobby lobby_;
    MatchTimeline timeline_;
    bool demo_ = false;
    std::vector<Change> pending_;
    bool ticker_stop_ = false;
    std::condition_variable wake_;
    std::mutex deliver_mutex_;  // keeps cues in order should tick() ever run on two threads

    std::mutex watch_mutex_;  // guards the two below
    bool watch_stop_ = false;
    std::condition_variable watch_wake_;
    bool store_lost_ = false;  // refresh_sessions() only
};

}  // namespace kx
