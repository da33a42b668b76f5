/*
 * Starts named threads with a chosen stack size, either waiting for the work at once or keeping
 * the thread until it is told to stop. Both ways pass a heap-allocated job through the same entry
 * function.
 */
#include "core/threads.h"

#include <pthread.h>

#include <memory>
#include <string>

namespace {

struct Job {
    std::string name;
    std::function<void()> work;
};

void* trampoline(void* arg) {
    // The new thread owns the job from here and frees it when the work returns.
    std::unique_ptr<Job> job(static_cast<Job*>(arg));
    // Named from inside, so the work never runs under the creator's name.
    pthread_setname_np(pthread_self(), job->name.c_str());
    job->work();
    return nullptr;
}

}  // namespace

std::error_code run_on_thread_with_stack(std::size_t stack_bytes, const char* name,
                                         const std::function<void()>& work) {
    pthread_attr_t attr;
    if (int rc = pthread_attr_init(&attr)) return {rc, std::system_category()};
    int rc = pthread_attr_setstacksize(&attr, stack_bytes);
    pthread_t thread;
    auto job = std::make_unique<Job>(Job{name, work});
    if (rc == 0) rc = pthread_create(&thread, &attr, trampoline, job.get());
    pthread_attr_destroy(&attr);
    if (rc) return {rc, std::system_category()};
    // Ownership passes only once the thread exists; on failure the early return above still frees
    // the job. The thread may already have deleted it, so the pointer must not be used here.
    job.release();
    pthread_join(thread, nullptr);
    return {};
}

std::error_code StoppableThread::start(const char* name, std::size_t stack_bytes,
                                       std::function<void(std::stop_token)> work) {
    pthread_attr_t attr;
    if (int rc = pthread_attr_init(&attr)) return {rc, std::system_category()};
    int rc = pthread_attr_setstacksize(&attr, stack_bytes);
    auto job = std::make_unique<Job>(
        Job{name, [work = std::move(work), token = stop_.get_token()] { work(token); }});
    if (rc == 0) rc = pthread_create(&thread_, &attr, trampoline, job.get());
    pthread_attr_destroy(&attr);
    if (rc) return {rc, std::system_category()};
    job.release();
    // Set only after success, so stop() never joins a thread that was not created.
    running_ = true;
    return {};
}

void StoppableThread::stop() {
    if (!running_) return;
    // Cleared first, so a second call, such as the destructor's after an explicit stop, does not
    // join twice.
    running_ = false;
    stop_.request_stop();
    pthread_join(thread_, nullptr);
}
