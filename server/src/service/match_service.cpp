/*
 * Turns requests and elapsed time into changes of the sessions, the lobby and one match timeline,
 * and carries them to the media side. Request methods append timeline cues and demo switches to
 * pending_ under mutex_; tick() later takes the whole list and delivers it with that lock
 * released. Station losses skip the queue: holders_changed() is called directly, also without
 * mutex_, because the media side may call back into lobby() or match(), which lock it.
 * run_ticker() and run_session_watch() block their threads until the matching stop call.
 */
#include "service/match_service.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>

namespace kx {
namespace {

// Stands in while no media side is attached: no video, no scores.
class NoMedia final : public MediaSide {
public:
    OfferResult offer(const OfferRequest&) override {
        return {503, {}, "video is not available on this server"};
    }
    std::vector<std::string> connected() override { return {}; }
    Scores scores() override { return {}; }
    void demo_started() override {}
    void demo_stopped() override {}
    void holders_changed() override {}
    void signed_out(const std::string&) override {}
    void on_event(const TimelineEvent&) override {}
};

// The constructor and detach_media() point media_ here and attach_media() takes a reference, so
// media_ is never null and callers use it without a check.
MediaSide& no_media() {
    static NoMedia none;  // stateless
    return none;
}

}  // namespace

// A time scale of zero or less falls back to 1.0. origin_ is read from clock_, so clock_ must stay
// declared before it in the class: members are initialised in declaration order.
MatchService::MatchService(Store& accounts, Clock clock, double time_scale,
                           TimelineDurations durations, Millis absence_limit, SignInPolicy sign_in)
    : accounts_(accounts),
      clock_(std::move(clock)),
      time_scale_(time_scale > 0 ? time_scale : 1.0),
      origin_(clock_()),
      sessions_(accounts_),
      presence_(absence_limit),
      sign_in_(accounts_, clock_, sign_in),
      media_(&no_media()),
      timeline_(durations) {}

void MatchService::detach_media() { media_ = &no_media(); }

// Match time is the real time since construction, multiplied by the scale: at a scale of 10, 1,500
// ms of clock time are 15,000 ms of match time. Presence and sign-in use the unscaled clock
// instead.
Millis MatchService::match_now() const {
    return std::llround(static_cast<double>(clock_() - origin_) * time_scale_);
}

// Waking the ticker here gets a cue delivered at once instead of at the end of its period, because
// a non-empty pending_ ends the wait in run_ticker().
void MatchService::queue(std::vector<TimelineEvent> events) {
    if (events.empty()) return;
    for (const auto& e : events) pending_.push_back({Change::Kind::Cue, e});
    wake_.notify_all();
}

void MatchService::queue_demo(bool on) {
    pending_.push_back({on ? Change::Kind::DemoOn : Change::Kind::DemoOff, {}});
    wake_.notify_all();
}

LoginOutcome MatchService::login(const std::string& user, const std::string& password,
                                 const std::string& address) {
    LoginOutcome out;
    const SignInVerdict verdict = sign_in_.check(user, password, address);
    if (!verdict.ok()) {
        out.status = verdict.status;
        out.error = verdict.error;
        out.retry_after = verdict.retry_after;
        return out;
    }
    // The password has already passed at this point, but without a stored session there is no
    // token to hand out, so a store failure turns the login into a 503 with a retry time.
    try {
        out.token = sessions_.issue({user, verdict.display_name});
    } catch (const StoreError&) {
        out.status = 503;
        out.error = kStoreUnavailable;
        out.retry_after = kStoreRetry;
    }
    return out;
}

// The station is given up before holders_changed(), so that a media side reading the lobby from
// that hook already sees it free. The inner block ends the lock first: mutex_ is not recursive,
// and a call back into lobby() would deadlock.
void MatchService::signed_out_everywhere(const std::string& user) {
    // Nobody is left to give the station up, so do it for them.
    {
        std::lock_guard lock(mutex_);
        lobby_.leave(user);
    }
    presence_.forget(user);
    media_->signed_out(user);
    media_->holders_changed();
}

Outcome MatchService::logout(std::string_view token) {
    std::optional<SessionEnd> ended;
    try {
        ended = sessions_.end(token);
    } catch (const StoreError&) {
        return {503, kStoreUnavailable};
    }
    // A token that ends no session still gets 200. A user with another session left keeps the
    // station and connections.
    if (ended && ended->last) signed_out_everywhere(ended->user);
    return {};
}

SessionCheck MatchService::user_for(std::string_view token) {
    const SessionCache::Lookup found = sessions_.find(token);
    switch (found.found) {
        case SessionCache::Found::Yes:
            presence_.seen(found.owner.user, clock_());
            return {200, found.owner.user};
        case SessionCache::Found::No:
            return {401, {}};
        case SessionCache::Found::StoreUnavailable:
            break;
    }
    return {503, {}};
}

// Falls back to the account name when the session cache has no display name for the user.
std::string MatchService::display_name_of(const std::string& user) const {
    return sessions_.display_name(user).value_or(user);
}

// store_lost_ remembers the last result, so an outage is logged once when it begins and once when
// it ends, not on every period. A failed refresh returns before the loop over `gone`, so an outage
// signs nobody out.
void MatchService::refresh_sessions() {
    std::vector<std::string> gone;
    try {
        gone = sessions_.refresh();
    } catch (const StoreError& e) {
        if (!store_lost_) {
            std::fprintf(stderr,
                         "kestrix-server: the account store is unavailable (%s); those signed in "
                         "carry on, sign-in waits for it\n",
                         e.what());
        }
        store_lost_ = true;
        return;
    }
    if (store_lost_) {
        std::fprintf(stderr, "kestrix-server: the account store at %s is back\n",
                     accounts_.where().c_str());
        store_lost_ = false;
    }
    for (const std::string& user : gone) {
        std::fprintf(stderr, "kestrix-server: %s holds no session any more; signed out here\n",
                     user.c_str());
        signed_out_everywhere(user);
    }
}

void MatchService::run_session_watch(std::chrono::milliseconds period) {
    for (;;) {
        refresh_sessions();
        std::unique_lock lock(watch_mutex_);
        // The predicate is tested before sleeping, so a stop that came during refresh_sessions()
        // returns at once instead of after another period.
        watch_wake_.wait_for(lock, period, [this] { return watch_stop_; });
        if (watch_stop_) return;
    }
}

void MatchService::stop_session_watch() {
    std::lock_guard lock(watch_mutex_);
    watch_stop_ = true;
    watch_wake_.notify_all();
}

MeInfo MatchService::me(const std::string& user) const {
    MeInfo info;
    info.user = user;
    info.display_name = display_name_of(user);
    std::lock_guard lock(mutex_);
    if (const auto i = lobby_.slot_of(user)) info.slot = std::string(kSlotNames[*i]);
    return info;
}

// No slot means giving up the current one. An unknown or taken station returns early, before the
// media side is told anything.
Outcome MatchService::take_slot(const std::string& user, const std::optional<std::string>& slot) {
    presence_.seen(user, clock_());
    {
        std::lock_guard lock(mutex_);
        const auto before = lobby_.slot_of(user);
        if (slot) {
            const auto index = slot_index(*slot);
            if (!index) {
                return {400, "Unknown station \"" + *slot + "\": use Red1, Red2, Blue1 or Blue2."};
            }
            if (auto holder = lobby_.take(user, display_name_of(user), *index)) {
                return {409, *slot + " is taken by " + *holder + "."};
            }
        } else {
            lobby_.leave(user);
        }
        // Only a user who held a station and no longer holds that same one is news for the media
        // side. Going from none to Red1, or taking Red1 again, ends here; giving up Red1 goes on
        // to holders_changed().
        if (!before || lobby_.slot_of(user) == before) return {};
    }
    media_->holders_changed();
    return {};
}

Outcome MatchService::set_ready(const std::string& user, bool ready) {
    std::lock_guard lock(mutex_);
    if (!lobby_.set_ready(user, ready)) return {409, "Take a station first: you hold none."};
    return {};
}

Outcome MatchService::start_demo(const std::string&) {
    {
        std::lock_guard lock(mutex_);
        if (demo_) return {409, "The demo match is already running."};
        if (timeline_.running()) {
            return {409, "A match is running. Reset it before starting the demo."};
        }
        demo_ = true;
        // DemoOn goes into the queue ahead of the start cues, so the media side is in demo mode
        // when the first of them arrives. stop_demo() mirrors this: the reset cues come first,
        // then DemoOff.
        queue_demo(true);
        queue(timeline_.start(match_now()));
    }
    return {};
}

Outcome MatchService::stop_demo(const std::string&) {
    {
        std::lock_guard lock(mutex_);
        if (!demo_) return {409, "No demo match is running."};
        demo_ = false;
        queue(timeline_.reset(match_now()));
        queue_demo(false);
    }
    return {};
}

Outcome MatchService::start_match(const std::string&) {
    std::lock_guard lock(mutex_);
    if (demo_) return {409, "The demo match is running. Stop it before starting a match."};
    if (timeline_.running()) return {409, "A match is already running. Reset it first."};
    std::string not_ready;
    int held = 0;
    // Free stations do not hold up a start: one taken and ready station is enough. Those not ready
    // are gathered into one message, in the form "Red1 (name), Blue2 (name)".
    for (const auto& slot : lobby_.snapshot()) {
        if (slot.user.empty()) continue;
        ++held;
        if (!slot.ready) {
            not_ready +=
                (not_ready.empty() ? "" : ", ") + slot.name + " (" + slot.display_name + ")";
        }
    }
    if (held == 0) return {409, "No station is taken. Take a station and mark ready first."};
    if (!not_ready.empty()) return {409, "Not everyone is ready: " + not_ready + "."};
    queue(timeline_.start(match_now()));
    return {};
}

// Works in any state, without a 409, and ends a running demo too. DemoOff is queued only if a demo
// was on.
Outcome MatchService::reset_match(const std::string&) {
    std::lock_guard lock(mutex_);
    queue(timeline_.reset(match_now()));
    if (demo_) queue_demo(false);
    demo_ = false;
    return {};
}

OfferResult MatchService::offer(const std::string& user, const std::optional<std::string>& slot,
                                bool spectate, std::string sdp) {
    OfferRequest request;
    request.user = user;
    request.spectate = spectate;
    request.sdp = std::move(sdp);
    if (spectate) {
        if (!slot || !slot_index(*slot)) {
            return {
                400, {}, "Watching needs a station name in \"slot\": Red1, Red2, Blue1 or Blue2."};
        }
        request.slot = *slot;
    } else {
        // A driver's station comes from the lobby and the `slot` argument is ignored, so nobody
        // can drive a station they do not hold. The lock ends with this block, since
        // media_->offer() may block for seconds.
        std::lock_guard lock(mutex_);
        const auto held = lobby_.slot_of(user);
        if (!held) return {409, {}, "Take a station before opening the driver view."};
        request.slot = std::string(kSlotNames[*held]);
    }
    return media_->offer(request);
}

void MatchService::tick() {
    // Taken before mutex_ and held through delivery. Nothing that holds mutex_ may wait for this
    // lock, or the two could deadlock.
    std::lock_guard deliver(deliver_mutex_);
    release_absent_holders();
    std::vector<Change> due;
    {
        std::lock_guard lock(mutex_);
        const auto events = timeline_.advance(match_now());
        // Queued before the settled check below, so the media side gets the Settled cue first and
        // DemoOff after it.
        queue(events);
        // A demo match that has settled is over: a new demo or match may start.
        if (demo_ && std::any_of(events.begin(), events.end(), [](const TimelineEvent& e) {
                return e.phase == Phase::Settled;
            })) {
            demo_ = false;
            queue_demo(false);
        }
        // Leaves pending_ empty, so changes made during delivery wait for the next tick, which
        // they trigger early by waking the ticker.
        due.swap(pending_);
    }
    for (const auto& change : due) {
        switch (change.kind) {
            case Change::Kind::Cue:
                media_->on_event(change.event);
                break;
            case Change::Kind::DemoOn:
                media_->demo_started();
                break;
            case Change::Kind::DemoOff:
                media_->demo_stopped();
                break;
        }
    }
}

void MatchService::release_absent_holders() {
    const Millis now = clock_();
    // tick() may run far more often than this check is needed, so it is held to once per second of
    // clock time.
    if (now < next_presence_check_) return;
    next_presence_check_ = now + 1'000;
    // A live driver connection is a sign of life: a driver in the driver view sends no requests.
    const std::vector<std::string> live = media_->connected();
    std::vector<std::pair<std::string, std::string>> released;  // station, user
    {
        std::lock_guard lock(mutex_);
        for (const SlotState& slot : lobby_.snapshot()) {
            if (slot.user.empty()) continue;
            if (std::find(live.begin(), live.end(), slot.name) != live.end()) {
                // Being connected restarts the absence count, so a driver whose connection drops
                // gets the full limit from the last check that saw it.
                presence_.seen(slot.user, now);
            } else if (presence_.absent(slot.user, now)) {
                released.emplace_back(slot.name, slot.user);
                lobby_.leave(slot.user);
            }
        }
    }
    if (released.empty()) return;
    for (const auto& [station, user] : released) {
        std::fprintf(
            stderr, "lobby: %s given up for %s: no request and no driver connection for %lld s\n",
            station.c_str(), user.c_str(), static_cast<long long>(presence_.limit() / 1000));
    }
    media_->holders_changed();
}

void MatchService::run_ticker(std::chrono::milliseconds period) {
    for (;;) {
        tick();
        // tick() locks mutex_ itself, so the lock is taken only after it returns.
        std::unique_lock lock(mutex_);
        wake_.wait_for(lock, period, [this] { return ticker_stop_ || !pending_.empty(); });
        if (ticker_stop_) return;
    }
}

void MatchService::stop_ticker() {
    // Setting the flag under mutex_ keeps the wake-up from falling between the ticker's test of
    // the predicate and its sleep, where it would be lost.
    std::lock_guard lock(mutex_);
    ticker_stop_ = true;
    wake_.notify_all();
}

LobbySnapshot MatchService::lobby() const {
    std::lock_guard lock(mutex_);
    return lobby_.snapshot();
}

MatchStatus MatchService::match() const {
    // One lock covers the phase, time left and demo flag, so they describe the same moment.
    std::lock_guard lock(mutex_);
    return {timeline_.phase(), timeline_.time_left(match_now()), demo_};
}

}  // namespace kx
