#include "signin_policy/sign_in_gate.h"

#include <algorithm>
#include <thread>

namespace kx {
namespace {

std::size_t default_running_checks() {
    return std::max(1u, std::thread::hardware_concurrency() / 2);
}

std::string in_seconds(Millis wait) {
    return std::to_string(std::max<Millis>(1, (wait + 999) / 1000)) + " s";
}

}  // namespace

SignInGate::SignInGate(Store& accounts, Clock clock, SignInPolicy policy)
    : accounts_(accounts),
      clock_(std::move(clock)),
      failures_(policy.max_failures, policy.failure_window),
      budget_(policy.address_burst, policy.address_refill),
      queue_(policy.running_checks != 0 ? policy.running_checks : default_running_checks(),
             policy.waiting_checks),
      checkers_(queue_.max_running()) {
    // The stand-in hash for unknown names is made now, not by the first unknown name (whose
    // answer would otherwise take twice as long).
    prepare_unknown_user_check();
}

Millis SignInGate::busy_wait() const {
    const CheckQueue::Load load = queue_.load();
    const auto ahead = static_cast<Millis>(load.running + load.waiting + 1);
    return ahead * check_ms_.load() / static_cast<Millis>(queue_.max_running());
}

SignInVerdict SignInGate::check(const std::string& user, std::string_view password,
                                const std::string& address) {
    if (!valid_user_name(user)) {
        return {400, "No account has such a user name: names are 1 to 64 of A-Z a-z 0-9 . _ -", 0};
    }
    const std::string client = client_key(address);
    const Millis now = clock_();
    if (const Millis wait = failures_.reserve(user, client, now); wait > 0) {
        return {429, "Too many failed sign-ins. Try again in " + in_seconds(wait) + ".", wait};
    }
    // From here on the reserved attempt must be finished on every path.
    auto result = FailureLimiter::Result::NotChecked;
    struct Finish {
        SignInGate& gate;
        const std::string& user;
        const std::string& client;
        const FailureLimiter::Result& result;
        ~Finish() { gate.failures_.finish(user, client, result, gate.clock_()); }
    } finish{*this, user, client, result};

    if (const Millis wait = budget_.take(client, now); wait > 0) {
        return {
            429,
            "Too many sign-in attempts from your address. Try again in " + in_seconds(wait) + ".",
            wait};
    }
    auto turn = queue_.enter();
    if (!turn) {
        budget_.refund(client, now);
        const Millis wait = busy_wait();
        return {
            503,
            "The server is busy checking other sign-ins. Try again in " + in_seconds(wait) + ".",
            wait};
    }
    // The stored hash is read in turn too, so the queue also bounds the store's readers.
    std::optional<UserRecord> account;
    try {
        account = accounts_.find_user(user);
    } catch (const StoreError&) {
        turn.reset();
        budget_.refund(client, now);
        return {503, kStoreUnavailable, kStoreRetry};
    }
    const Millis start = clock_();
    const std::string* hash = account ? &account->password_hash : nullptr;
    const bool verified = checkers_.run([&] { return verify_password(hash, password); });
    const Millis took = clock_() - start;
    turn.reset();
    // A slowly moving average: one slow check (a busy moment) does not swing the estimate.
    check_ms_.store((check_ms_.load() * 7 + std::max<Millis>(took, 1)) / 8);
    if (!verified) {
        result = FailureLimiter::Result::Failed;
        return {401, "Wrong user name or password.", 0};
    }
    result = FailureLimiter::Result::Succeeded;
    SignInVerdict ok;
    ok.display_name = account->display_name;
    return ok;
}

}  // namespace kx
