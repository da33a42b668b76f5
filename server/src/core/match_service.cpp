/*
 * Joins sign-in, stations and the match clock behind one object and passes their effects to the
 * game hooks. Requests change the lobby, the demo flag and the timeline under mutex_; timeline
 * events collect in pending_ and wake the ticker, and tick delivers them. The hooks are called
 * after mutex_ is released, so slow game code does not hold up requests for the match state.
 * set_hooks takes no lock, so it has to finish before other threads use the service.
 */
#include "core/match_service.h"

#include <chrono>
#include <cmath>

namespace kx {

// origin_ and sign_in_ use the members accounts_ and clock_, not the moved-from parameters, so
// those two must be declared first in the class. A time scale of zero or less becomes 1.0.
MatchService::MatchService(AccountStore accounts, Clock clock, double time_scale,
                           TimelineDurations durations, SignInPolicy sign_in)
    : accounts_(std::move(accounts)),
      clock_(std::move(clock)),
      time_scale_(time_scale > 0 ? time_scale : 1.0),
      origin_(clock_()),
      sign_in_(accounts_, clock_, sign_in),
      timeline_(durations) {}

// Null selects the built-in null_hooks_, so the calls through hooks_ need no null test.
void MatchService::set_hooks(GameHooks* hooks) { hooks_ = hooks != nullptr ? hooks : &null_hooks_; }

// Match time is the scaled time since construction: at scale 10, 1500 ms on the clock are 15000 ms
// here.
Millis MatchService::match_now() const {
    return std::llround(static_cast<double>(clock_() - origin_) * time_scale_);
}

// The caller must hold mutex_, which guards pending_. An empty list returns early so that the
// ticker is not woken for nothing.
void MatchService::queue(std::vector<TimelineEvent> events) {
    if (events.empty()) return;
    pending_.insert(pending_.end(), events.begin(), events.end());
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
    out.token = tokens_.issue(user);
    return out;
}

void MatchService::logout(std::string_view token) { tokens_.revoke(token); }

std::optional<std::string> MatchService::user_for(std::string_view token) const {
    auto user = tokens_.user_for(token);
    // An account removed from the file after a restart leaves no valid token, but be strict.
    if (user && !accounts_.contains(*user)) return std::nullopt;
    return user;
}

MeInfo MatchService::me(const std::string& user) const {
    MeInfo info;
    info.user = user;
    if (const Account* a = accounts_.find(user)) info.display_name = a->display_name;
    std::lock_guard lock(mutex_);
    if (const auto i = lobby_.slot_of(user)) info.slot = std::string(kSlotNames[*i]);
    return info;
}

Outcome MatchService::take_slot(const std::string& user, const std::optional<std::string>& slot) {
    std::lock_guard lock(mutex_);
    // No station named means giving up the present one, which succeeds even when the user holds
    // none.
    if (!slot) {
        lobby_.leave(user);
        return {};
    }
    const auto index = slot_index(*slot);
    if (!index) {
        return {400, "Unknown station \"" + *slot + "\": use Red1, Red2, Blue1 or Blue2."};
    }
    const Account* account = accounts_.find(user);
    const std::string display = account != nullptr ? account->display_name : user;
    // A returned name is the present holder's, and the lobby is then unchanged.
    if (auto holder = lobby_.take(user, display, *index)) {
        return {409, *slot + " is taken by " + *holder + "."};
    }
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
        // The checks and both changes share one lock, so two starts at once cannot both succeed.
        // The hook follows outside the block.
        demo_ = true;
        queue(timeline_.start(match_now()));
    }
    hooks_->demo_started();
    return {};
}

Outcome MatchService::stop_demo(const std::string&) {
    {
        std::lock_guard lock(mutex_);
        if (!demo_) return {409, "No demo match is running."};
        demo_ = false;
        queue(timeline_.reset(match_now()));
    }
    hooks_->demo_stopped();
    return {};
}

Outcome MatchService::start_match(const std::string&) {
    std::lock_guard lock(mutex_);
    if (demo_) return {409, "The demo match is running. Stop it before starting a match."};
    if (timeline_.running()) return {409, "A match is already running. Reset it first."};
    std::string not_ready;
    int held = 0;
    // Open stations do not block a start. All unready holders are gathered first, so one answer
    // names every station still waited for, as in "Red1 (A), Blue2 (B)".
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

Outcome MatchService::reset_match(const std::string&) {
    bool stopped_demo = false;
    {
        std::lock_guard lock(mutex_);
        // Remembered before the flag is cleared, because the hook runs only after the lock is
        // released. A reset is accepted with a match, a demo or neither running.
        stopped_demo = demo_;
        demo_ = false;
        queue(timeline_.reset(match_now()));
    }
    if (stopped_demo) hooks_->demo_stopped();
    return {};
}

OfferResult MatchService::offer(const std::string& user, const std::optional<std::string>& slot,
                                bool spectate, std::string sdp) {
    OfferRequest request;
    request.user = user;
    request.spectate = spectate;
    request.sdp = std::move(sdp);
    // A spectator names the station to watch. For a driver the slot argument is ignored and the
    // station they hold is used, so nobody drives from another's station.
    if (spectate) {
        if (!slot || !slot_index(*slot)) {
            return {
                400, {}, "Watching needs a station name in \"slot\": Red1, Red2, Blue1 or Blue2."};
        }
        request.slot = *slot;
    } else {
        std::lock_guard lock(mutex_);
        const auto held = lobby_.slot_of(user);
        if (!held) return {409, {}, "Take a station before opening the driver view."};
        request.slot = std::string(kSlotNames[*held]);
    }
    return hooks_->offer(request);
}

void MatchService::tick() {
    // Held until delivery ends and taken before mutex_. Without it, two ticks at once could each
    // take a batch and hand the later one over first.
    std::lock_guard deliver(deliver_mutex_);
    std::vector<TimelineEvent> due;
    {
        std::lock_guard lock(mutex_);
        // Newly due events go behind those that requests have queued, and the swap then empties
        // pending_ in the same locked step, so no event is taken twice.
        queue(timeline_.advance(match_now()));
        due.swap(pending_);
    }
    for (const auto& event : due) hooks_->on_event(event);
}

void MatchService::run_ticker(std::chrono::milliseconds period) {
    for (;;) {
        tick();
        std::unique_lock lock(mutex_);
        // Sleeps for at most one period, less when events are queued or a stop is asked for. The
        // condition is tested before sleeping, so a wake-up sent between tick and this lock is not
        // lost.
        wake_.wait_for(lock, period, [this] { return ticker_stop_ || !pending_.empty(); });
        if (ticker_stop_) return;
    }
}

// Only asks for the stop and does not wait; run_ticker returns once a tick in progress is done.
void MatchService::stop_ticker() {
    std::lock_guard lock(mutex_);
    ticker_stop_ = true;
    wake_.notify_all();
}

LobbySnapshot MatchService::lobby() const {
    std::lock_guard lock(mutex_);
    return lobby_.snapshot();
}

MatchStatus MatchService::match() const {
    std::lock_guard lock(mutex_);
    // Read under one lock, so the phase, time left and demo flag belong to the same moment.
    return {timeline_.phase(), timeline_.time_left(match_now()), demo_};
}

}  // namespace kx
