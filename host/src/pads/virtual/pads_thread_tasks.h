#pragma once

// Test support: lets another thread run work on the `gamepads` thread, which alone may call
// SDL. Hand `run_pending` to poll_loop as its per-cycle hook.

#include <functional>
#include <future>
#include <mutex>
#include <utility>
#include <vector>

class PadsThreadTasks {
public:
    // Runs `task` at the start of the poller's next cycle and waits for its result.
    template <class F>
    auto call(F task) -> decltype(task()) {
        std::packaged_task<decltype(task())()> packaged(std::move(task));
        auto result = packaged.get_future();
        post([&packaged] { packaged(); });
        return result.get();
    }

    // Queues `task` without waiting.
    void post(std::function<void()> task) {
        std::lock_guard lock(mutex_);
        pending_.push_back(std::move(task));
    }

    void run_pending() {
        std::vector<std::function<void()>> now;
        {
            std::lock_guard lock(mutex_);
            now.swap(pending_);
        }
        for (auto& task : now) task();
    }

private:
    std::mutex mutex_;
    std::vector<std::function<void()>> pending_;
};
