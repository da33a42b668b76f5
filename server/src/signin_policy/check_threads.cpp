/*
 * Callers hand work to a fixed set of threads through a shared deque of job pointers, then sleep
 * on a condition variable inside their own job until a worker has filled in the outcome. One mutex
 * guards the deque, the stop flag and the result fields, and is released while the check itself
 * runs. Shutdown lets the workers empty the deque before they exit.
 */
#include "signin_policy/check_threads.h"

#include <exception>

namespace kx {

struct CheckThreads::Job {
    const std::function<bool()>& check;
    bool answer = false;
    std::exception_ptr failure;  // handed back to the caller, as if it had run the check itself
    bool done = false;
    std::condition_variable finished;
};

CheckThreads::CheckThreads(std::size_t count) {
    if (count == 0) count = 1;
    threads_.reserve(count);
    for (std::size_t i = 0; i < count; ++i) threads_.emplace_back([this] { serve(); });
}

CheckThreads::~CheckThreads() {
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    work_.notify_all();
    for (auto& t : threads_) t.join();
}

bool CheckThreads::run(const std::function<bool()>& check) {
    // The job lives in this stack frame and the deque holds its address, so run() must not return
    // before done is set.
    Job job{check};
    std::unique_lock lock(mutex_);
    jobs_.push_back(&job);
    work_.notify_one();
    job.finished.wait(lock, [&] { return job.done; });
    if (job.failure) std::rethrow_exception(job.failure);
    return job.answer;
}

void CheckThreads::serve() {
    lower_to_idle_priority();
    std::unique_lock lock(mutex_);
    for (;;) {
        work_.wait(lock, [&] { return stopping_ || !jobs_.empty(); });
        if (jobs_.empty()) return;  // stopping, and nothing left to answer
        Job* job = jobs_.front();
        jobs_.pop_front();
        lock.unlock();
        bool answer = false;
        std::exception_ptr failure;
        try {
            answer = job->check();
        } catch (...) {
            failure = std::current_exception();
        }
        lock.lock();
        job->answer = answer;
        job->failure = failure;
        job->done = true;
        // Notified with the mutex held, so the caller cannot wake, return and destroy this
        // condition variable first.
        job->finished.notify_one();
    }
}

}  // namespace kx
