#pragma once

#include <pthread.h>

#include <functional>
#include <stop_token>
#include <string>
#include <system_error>

// Runs `work` on a new thread with the given stack size and waits for it. Returns the error
// of starting the thread; `work` itself must not throw (the caller catches inside it).
std::error_code run_on_thread_with_stack(std::size_t stack_bytes, const char* name,
                                         const std::function<void()>& work);

// A thread with a name (at most 15 bytes) and a stack size of its own, which is asked to stop
// through its stop token and joined when its owner ends it or goes.
class StoppableThread {
public:
    StoppableThread() = default;
    ~StoppableThread() { stop(); }
    StoppableThread(const StoppableThread&) = delete;
    StoppableThread& operator=(const StoppableThread&) = delete;

    // Returns the error of starting the thread; `work` must not throw. Once only.
    std::error_code start(const char* name, std::size_t stack_bytes,
                          std::function<void(std::stop_token)> work);
    // Asks the work to stop and waits for it; harmless when never started.
    void stop();

private:
    std::stop_source stop_;
    pthread_t thread_{};
    bool running_ = false;
};
