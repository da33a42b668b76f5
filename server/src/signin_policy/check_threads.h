// The threads that run password checks, at the lowest CPU priority the system offers
// (SCHED_IDLE on Linux, else nice 19 on the thread alone): a check takes only CPU that the
// encoders, the game loop and the HTTP workers leave over, so a crowd signing in, or one
// hostile client, slows sign-ins but never the video or the driving. The caller waits for its
// check's answer; the bounded queue in front (CheckQueue) decides how many may be here at once.
#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "process/thread_priority.h"

namespace kx {

class CheckThreads {
public:
    explicit CheckThreads(std::size_t count);
    ~CheckThreads();
    CheckThreads(const CheckThreads&) = delete;
    CheckThreads& operator=(const CheckThreads&) = delete;

    // Runs `check` on one of the check threads and returns its answer; blocks until then.
    bool run(const std::function<bool()>& check);

private:
    struct Job;
    void serve();

    std::mutex mutex_;
    std::condition_variable work_;
    std::deque<Job*> jobs_;
    bool stopping_ = false;
    std::vector<std::thread> threads_;
};

}  // namespace kx
