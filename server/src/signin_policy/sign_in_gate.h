// What a sign-in passes before its password is checked, cheapest first: the name rule (a name
// no account can have is refused without hashing), the failure limit per name and address, the
// address's budget of checks, and the bounded queue of checks. Known and unknown names that
// pass the rule take the same path and cost one hash each, so answer times do not tell which
// names exist.
#pragma once

#include <atomic>
#include <functional>
#include <string>
#include <string_view>

#include "core/accounts.h"
#include "core/millis.h"
#include "signin_policy/address_budget.h"
#include "signin_policy/check_queue.h"
#include "signin_policy/check_threads.h"
#include "signin_policy/failure_limiter.h"
#include "store/store.h"

namespace kx {

struct SignInPolicy {
    int max_failures = 5;            // per user name and address ...
    Millis failure_window = 60'000;  // ... within this time
    int address_burst = 10;          // checks an address may spend at once ...
    Millis address_refill = 2'000;   // ... and one more per this time
    std::size_t running_checks = 0;  // 0: half the hardware threads, at least one
    std::size_t waiting_checks = 16;
};

struct SignInVerdict {
    // 400 impossible name, 401 wrong name or password, 429 limited, 503 busy or the store
    // cannot be reached
    int status = 200;
    std::string error;
    Millis retry_after = 0;    // with 429 and 503
    std::string display_name;  // of the account, on success
    bool ok() const { return status == 200; }
};

// The answer while the account store cannot be reached.
inline constexpr const char* kStoreUnavailable =
    "The account database cannot be reached right now. Try again in a few seconds.";
inline constexpr Millis kStoreRetry = 5'000;

class SignInGate {
public:
    using Clock = std::function<Millis()>;

    SignInGate(Store& accounts, Clock clock, SignInPolicy policy = {});

    // Blocks while the check waits for its turn and runs; thread-safe.
    SignInVerdict check(const std::string& user, std::string_view password,
                        const std::string& address);

private:
    Millis busy_wait() const;

    Store& accounts_;
    Clock clock_;
    FailureLimiter failures_;
    AddressBudget budget_;
    CheckQueue queue_;
    CheckThreads checkers_;  // one per check the queue lets run at once
    // Recent time from handing a check over to its answer, for Retry-After. The check threads
    // run at idle priority, so under load this grows with the CPU the video takes, and the
    // estimate with it.
    std::atomic<Millis> check_ms_{100};
};

}  // namespace kx
