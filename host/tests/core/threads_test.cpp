/*
 * Runs real pthreads through run_on_thread_with_stack and StoppableThread and checks them from the
 * inside: the work calls current_thread(), which reads its own name and stack size, and the test
 * compares them once the work is over. The first helper blocks its caller until the work ends,
 * while the second runs beside the caller until stop() asks for its end and joins.
 */
#include "core/threads.h"

#include <gtest/gtest.h>
#include <pthread.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>

namespace {

struct ThreadFacts {
    std::size_t stack = 0;
    std::string name;
};

ThreadFacts current_thread() {
    ThreadFacts facts;
    pthread_attr_t attr;
    // If the attributes can't be read, the stack stays 0 and the comparison in the test fails.
    if (pthread_getattr_np(pthread_self(), &attr) == 0) {
        pthread_attr_getstacksize(&attr, &facts.stack);
        pthread_attr_destroy(&attr);
    }
    // Linux thread names take at most 15 characters and a terminating null.
    char name[16] = {};
    pthread_getname_np(pthread_self(), name, sizeof name);
    facts.name = name;
    return facts;
}

TEST(Threads, RunsWorkOnANamedThreadWithTheAskedStackAndWaits) {
    ThreadFacts seen;
    std::error_code ec =
        run_on_thread_with_stack(8 * 1024 * 1024, "context", [&] { seen = current_thread(); });
    ASSERT_FALSE(ec) << ec.message();
    // Filled in before the call returned: the caller waited.
    EXPECT_EQ(seen.stack, 8u * 1024 * 1024);
    EXPECT_EQ(seen.name, "context");
}

TEST(Threads, ReportsAStackSizeTheSystemRefuses) {
    bool ran = false;
    std::error_code ec = run_on_thread_with_stack(1, "tiny", [&] { ran = true; });
    EXPECT_TRUE(ec);
    EXPECT_FALSE(ran);
}

TEST(Threads, StoppableThreadIsNamedAndEndsWhenAskedToStop) {
    ThreadFacts seen;
    std::atomic<bool> started = false, ended = false;
    StoppableThread thread;
    std::error_code ec = thread.start("gamepads", 2 * 1024 * 1024, [&](std::stop_token stop) {
        seen = current_thread();
        started = true;
        while (!stop.stop_requested()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        ended = true;
    });
    ASSERT_FALSE(ec) << ec.message();
    // Gives the thread about a second (500 × 2 ms) to start, so a failure can't hang the test.
    for (int i = 0; i < 500 && !started; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    ASSERT_TRUE(started);
    EXPECT_FALSE(ended);
    thread.stop();
    // Joined: the work has ended by the time stop() returns.
    EXPECT_TRUE(ended);
    EXPECT_EQ(seen.name, "gamepads");
    EXPECT_EQ(seen.stack, 2u * 1024 * 1024);
    thread.stop();  // a second stop is harmless
}

}  // namespace
