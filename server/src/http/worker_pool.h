// A fixed number of threads that run queued jobs in order. Request handlers run here, off the
// I/O thread, because some wait: a sign-in for its password check, an offer for ICE gathering.
#pragma once

#include <algorithm>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace kx {

class WorkerPool {
public:
    // Each thread runs at `nice` (see lower_this_thread).
    explicit WorkerPool(std::size_t threads, int nice = 0);
    ~WorkerPool();  // runs what is queued, then joins
    WorkerPool(const WorkerPool&) = delete;
    WorkerPool& operator=(const WorkerPool&) = delete;

    void post(std::function<void()> job);

private:
    void run(int nice);

    std::mutex mutex_;
    std::condition_variable wake_;
    std::deque<std::function<void()>> jobs_;
    bool stopping_ = false;
    std::vector<std::thread> threads_;
};

}  // namespace kx
