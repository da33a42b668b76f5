// The units a sign-in passes before its password is checked, on a hand-driven clock.
#include <gtest/gtest.h>
#include <sched.h>

#include <atomic>
#include <map>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

#include "signin_policy/address_budget.h"
#include "signin_policy/check_queue.h"
#include "signin_policy/check_threads.h"
#include "signin_policy/failure_limiter.h"
#include "signin_policy/sign_in_gate.h"
#include "store/open_store.h"

namespace kx {
namespace {

using Result = FailureLimiter::Result;

// reserve() claims a place before the password is checked and answers 0 when it is granted, or the
// milliseconds to wait when it is not. The matching finish() then turns that place into a failure,
// clears the pair, or hands the place back. The limit belongs to the pair of name and address.
TEST(FailureLimiter, AttemptsInFlightCountAgainstTheLimit) {
    FailureLimiter limiter(5, 60'000);
    const Millis t = 1'000'000;
    for (int i = 0; i < 5; ++i) ASSERT_EQ(limiter.reserve("carol", "10.0.0.1", t), 0) << i;
    // Five places are taken and nothing has failed yet, so there is no failure time to count a
    // wait from. The answer is the fixed kInFlightRetry instead.
    EXPECT_EQ(limiter.reserve("carol", "10.0.0.1", t), FailureLimiter::kInFlightRetry);
    // Other names and other addresses are not affected.
    EXPECT_EQ(limiter.reserve("carol", "10.0.0.2", t), 0);
    EXPECT_EQ(limiter.reserve("dave", "10.0.0.1", t), 0);

    // An attempt that was never checked gives its place back.
    limiter.finish("carol", "10.0.0.1", Result::NotChecked, t);
    // Four attempts were left in flight, so this one is the fifth again. The five finish() calls
    // below need exactly these five open places.
    EXPECT_EQ(limiter.reserve("carol", "10.0.0.1", t), 0);

    // The failures land at t, t + 1,000 and so on up to t + 4,000. At t + 10,000 the oldest has
    // 50,000 of its 60,000 ms left, which is the expected wait.
    for (int i = 0; i < 5; ++i) limiter.finish("carol", "10.0.0.1", Result::Failed, t + i * 1'000);
    EXPECT_EQ(limiter.reserve("carol", "10.0.0.1", t + 10'000), 50'000)
        << "until the oldest failure leaves the window";
    EXPECT_GT(limiter.reserve("carol", "10.0.0.1", t + 59'999), 0);
    // The far edge of the window is open: at exactly t + 60,000 the failure from t no longer
    // counts, leaving four failures and room for this attempt.
    EXPECT_EQ(limiter.reserve("carol", "10.0.0.1", t + 60'000), 0);
}

TEST(FailureLimiter, SuccessClearsAndFinishedPairsAreForgotten) {
    FailureLimiter limiter(3, 60'000);
    for (int i = 0; i < 2; ++i) {
        ASSERT_EQ(limiter.reserve("bob", "a", 0), 0);
        limiter.finish("bob", "a", Result::Failed, 0);
    }
    ASSERT_EQ(limiter.reserve("bob", "a", 0), 0);
    limiter.finish("bob", "a", Result::Succeeded, 0);
    // Two failures came before the success. Had they been kept, just one of these three places
    // would fit under the limit of 3.
    for (int i = 0; i < 3; ++i) EXPECT_EQ(limiter.reserve("bob", "a", 0), 0) << i;
    // With its failures cleared and its places returned, the pair holds no information, so the
    // limiter must drop it entirely.
    for (int i = 0; i < 3; ++i) limiter.finish("bob", "a", Result::NotChecked, 0);
    EXPECT_EQ(limiter.tracked(), 0u);

    // Memory follows the live entries, not every name ever sent.
    for (int i = 0; i < 10'000; ++i) {
        const std::string name = "n" + std::to_string(i);
        ASSERT_EQ(limiter.reserve(name, "a", i), 0);
        limiter.finish(name, "a", Result::Failed, i);
    }
    // The failures happened between 0 and 9,999 ms, so at 200,000 all of them are far outside the
    // 60,000 ms window. The loose bound of 100 leaves the limiter free to choose when it sweeps
    // expired entries.
    ASSERT_EQ(limiter.reserve("late", "a", 200'000), 0);
    EXPECT_LT(limiter.tracked(), 100u);
}

// take() answers 0 when a check is granted, otherwise the milliseconds until the next one is
// earned. Here that means ten at once, then one per 2,000 ms.
TEST(AddressBudget, BurstThenOneCheckPerPeriod) {
    AddressBudget budget(10, 2'000);
    const Millis t = 5'000'000;
    for (int i = 0; i < 10; ++i) ASSERT_EQ(budget.take("10.0.0.1", t), 0) << i;
    EXPECT_EQ(budget.take("10.0.0.1", t), 2'000);
    // A quarter of the period has passed, so 1,500 ms remain. A refused take() must not cost
    // anything or restart the wait, or the take at t + 2,000 below would fail.
    EXPECT_EQ(budget.take("10.0.0.1", t + 500), 1'500);
    EXPECT_EQ(budget.take("10.0.0.2", t), 0) << "each address has its own budget";
    EXPECT_EQ(budget.take("10.0.0.1", t + 2'000), 0);
    // The pause earned a single check and the line above spent it, so the full period starts
    // again.
    EXPECT_EQ(budget.take("10.0.0.1", t + 2'000), 2'000);

    budget.refund("10.0.0.1", t + 2'000);
    EXPECT_EQ(budget.take("10.0.0.1", t + 2'000), 0) << "a refunded check can be taken again";

    // After a long pause the whole burst is back, and no more than that.
    for (int i = 0; i < 10; ++i) ASSERT_EQ(budget.take("10.0.0.1", t + 600'000), 0) << i;
    // 600,000 ms would earn 300 checks at this rate, but the balance stops at the burst of 10, so
    // the eleventh is refused.
    EXPECT_GT(budget.take("10.0.0.1", t + 600'000), 0);
}

// Each address spends one of its two checks at time 0 and has it back at 1,000 ms. By 10,000 ms
// its entry says no more than a new address would, so it can be dropped.
TEST(AddressBudget, AddressesWithAFullBudgetAreForgotten) {
    AddressBudget budget(2, 1'000);
    for (int i = 0; i < 10'000; ++i) ASSERT_EQ(budget.take("a" + std::to_string(i), 0), 0);
    ASSERT_EQ(budget.take("late", 10'000), 0);
    EXPECT_LT(budget.tracked(), 100u);
}

// An IPv4 address mapped into IPv6 shares its key with the plain IPv4 form. Other IPv6 addresses
// are cut to their first 64 bits, so changing the lower half does not give a client a new budget.
// Text that is not an address passes through unchanged.
TEST(AddressBudget, ClientKeys) {
    const std::map<std::string, std::string> cases = {
        {"127.0.0.1", "127.0.0.1"},
        {"::ffff:10.1.2.3", "10.1.2.3"},
        {"2001:db8:1:2:aaaa::1", "2001:0db8:0001:0002::/64"},
        {"2001:db8:1:2:bbbb:cccc:dddd:9", "2001:0db8:0001:0002::/64"},
        {"2001:db8:1:3::1", "2001:0db8:0001:0003::/64"},
        {"not an address", "not an address"},
    };
    for (const auto& [address, key] : cases) EXPECT_EQ(client_key(address), key) << address;
}

// One check may run and two may wait. enter() blocks while there is room in line and yields an
// empty result when there is none; the object it returns holds the turn until it is reset or
// destroyed.
TEST(CheckQueue, RunsInTurnAndTurnsAwayWhenTheLineIsFull) {
    CheckQueue queue(1, 2);
    auto first = queue.enter();
    ASSERT_TRUE(first);

    std::mutex order_mutex;
    std::vector<int> order;
    std::vector<std::thread> waiters;
    for (int id = 0; id < 2; ++id) {
        waiters.emplace_back([&, id] {
            auto turn = queue.enter();
            ASSERT_TRUE(turn);
            // The list has its own lock, so it stays intact even if the queue were to let two
            // waiters run at once.
            std::lock_guard lock(order_mutex);
            order.push_back(id);
        });
        // The next waiter starts only once this one is in line.
        while (queue.load().waiting < static_cast<std::size_t>(id + 1)) std::this_thread::yield();
    }
    // This must return rather than block: the running turn is released further down on this same
    // thread, so waiting here would hang the test.
    EXPECT_FALSE(queue.enter()) << "line full: turned away at once";
    EXPECT_EQ(queue.load().running, 1u);

    // The turn has to be given up before the joins, because both waiters are blocked behind it.
    first.reset();
    for (auto& t : waiters) t.join();
    EXPECT_EQ(order, (std::vector<int>{0, 1})) << "first come, first served";
    const CheckQueue::Load idle = queue.load();
    EXPECT_EQ(idle.running + idle.waiting, 0u);
    EXPECT_TRUE(queue.enter());
}

// The caller's own priority is read before the pool exists, so the later comparison would reveal a
// pool that lowered the wrong thread.
TEST(CheckThreads, ChecksRunOnThreadsOfTheirOwnAtIdlePriorityAndAnswerTheirOwnCaller) {
    const ThreadPriority caller = this_thread_priority();
    CheckThreads threads(2);

    ThreadPriority seen;
    std::thread::id ran_on;
    // run() returns after the check has finished, which is why the lambda can write to locals by
    // reference and they can be read straight afterwards.
    EXPECT_TRUE(threads.run([&] {
        seen = this_thread_priority();
        ran_on = std::this_thread::get_id();
        return true;
    }));
    EXPECT_NE(ran_on, std::this_thread::get_id());
    EXPECT_EQ(seen.policy, SCHED_IDLE) << "the check thread, read back with sched_getscheduler";
    EXPECT_EQ(seen.nice, 19);
    const ThreadPriority after = this_thread_priority();
    EXPECT_EQ(after.policy, caller.policy) << "only the check threads are lowered";
    EXPECT_EQ(after.nice, caller.nice);

    // Callers at once each get their own check's answer; a check that throws throws in its caller.
    std::vector<std::thread> callers;
    std::atomic<int> right{0};
    for (int i = 0; i < 8; ++i) {
        callers.emplace_back([&, i] {
            // Eight callers share two threads and expect true for even i and false for odd i. An
            // answer delivered to a caller of the other kind would leave the count below 8.
            if (threads.run([i] { return i % 2 == 0; }) == (i % 2 == 0)) ++right;
        });
    }
    for (auto& t : callers) t.join();
    EXPECT_EQ(right.load(), 8);
    EXPECT_THROW(threads.run([]() -> bool { throw std::runtime_error("unreadable hash"); }),
                 std::runtime_error);
    EXPECT_TRUE(threads.run([] { return true; })) << "the thread survives a failed check";
}

// The account store is shared by the whole suite, while googletest builds a new fixture object per
// test. Time therefore starts at 1,000,000 in each test, and each test makes its own gate with
// fresh budgets.
class Gate : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        // release() hands over ownership, so TearDownTestSuite has to delete the store.
        accounts_ = open_memory_store().release();
        accounts_->add_users({{"carol", "Carol", hash_password("carol-pw"), 0, std::nullopt}});
    }
    static void TearDownTestSuite() { delete accounts_; }

    static Store* accounts_;
    std::atomic<Millis> now_{1'000'000};
    // The clock reads now_ at every call, so advancing now_ moves time for a gate that already
    // exists.
    SignInGate::Clock clock_ = [this] { return now_.load(); };
};

Store* Gate::accounts_ = nullptr;

TEST_F(Gate, ImpossibleNamesAreRefusedWithoutSpendingAnything) {
    SignInGate gate(*accounts_, clock_, {.address_burst = 1});
    for (const std::string& name :
         {std::string(), std::string(65, 'a'), std::string(64 * 1024, 'x'), std::string("a b"),
          std::string("carol\n"), std::string("caröl")}) {
        const SignInVerdict v = gate.check(name, "pw", "10.0.0.1");
        EXPECT_EQ(v.status, 400) << name.substr(0, 20);
        EXPECT_NE(v.error.find("1 to 64"), std::string::npos);
    }
    // The one check in the address's budget is still there.
    EXPECT_EQ(gate.check("carol", "carol-pw", "10.0.0.1").status, 200);
    // The successful sign-in spent the single check, so even the right password is now turned
    // away.
    EXPECT_EQ(gate.check("carol", "carol-pw", "10.0.0.1").status, 429);
}

TEST_F(Gate, KnownAndUnknownNamesCostTheSameAndTheBudgetRefillsWithTime) {
    SignInGate gate(*accounts_, clock_, {.address_burst = 3, .address_refill = 2'000});
    EXPECT_EQ(gate.check("carol", "wrong", "10.0.0.1").status, 401);
    const SignInVerdict unknown = gate.check("nobody", "wrong", "10.0.0.1");
    EXPECT_EQ(unknown.status, 401);
    // The check inside this comparison is the third and last of the burst, which is why the next
    // attempt gets 429. An unknown name gives the same status and text as a wrong password, so the
    // answer does not reveal which names exist.
    EXPECT_EQ(unknown.error, gate.check("carol", "wrong", "10.0.0.1").error);

    const SignInVerdict spent = gate.check("nobody", "wrong", "10.0.0.1");
    EXPECT_EQ(spent.status, 429);
    // The clock has not moved since the burst was spent, so the wait is the whole refill period.
    EXPECT_EQ(spent.retry_after, 2'000);
    EXPECT_NE(spent.error.find("Try again in 2 s"), std::string::npos) << spent.error;
    EXPECT_EQ(gate.check("carol", "carol-pw", "10.0.0.2").status, 200) << "another address";
    now_ += 2'000;
    EXPECT_EQ(gate.check("carol", "carol-pw", "10.0.0.1").status, 200);
}

}  // namespace
}  // namespace kx
