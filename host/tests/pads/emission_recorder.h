/*
 * Stands in for the application's event sink, so that tests can look at what was emitted or wait
 * for it. Emissions arrive through the AppHandle, possibly on another thread, and are appended
 * under a mutex; each arrival wakes the waiting methods, which then check their condition again.
 */
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "core/app_handle.h"

// An application handle whose emissions are kept, with the time each arrived.
class EmissionRecorder {
public:
    using Clock = std::chrono::steady_clock;
    struct Emission {
        std::string event;
        std::string payload;
        Clock::time_point at;
    };

    // The callback holds a bare pointer to this recorder, so the recorder must outlive any use of
    // the handle.
    AppHandle handle() {
        auto emit = std::make_shared<const AppHandle::EmitFn>(
            [this](std::string_view event, std::string payload) {
                // Taken before locking, so time spent waiting for the mutex doesn't count.
                const auto at = Clock::now();
                {
                    std::lock_guard lock(mutex_);
                    emissions_.push_back({std::string(event), std::move(payload), at});
                }
                changed_.notify_all();
                return true;
            });
        return AppHandle(emit);
    }

    std::size_t count() const {
        std::lock_guard lock(mutex_);
        return emissions_.size();
    }

    // Returns a copy, which the caller can read without the lock while more emissions arrive.
    std::vector<Emission> all() const {
        std::lock_guard lock(mutex_);
        return emissions_;
    }

    // Waits until some emission at index `from` or later satisfies `match`; returns its index,
    // or -1 after `timeout`.
    long wait_for(std::size_t from, const std::function<bool(const Emission&)>& match,
                  std::chrono::milliseconds timeout = std::chrono::seconds(3)) {
        std::unique_lock lock(mutex_);
        long found = -1;
        changed_.wait_for(lock, timeout, [&] {
            // Rescans from `from` on each wake. `match` runs with the mutex held, so it must not
            // call count() or all(), which would lock it again.
            for (std::size_t i = from; i < emissions_.size(); ++i) {
                if (match(emissions_[i])) {
                    found = static_cast<long>(i);
                    return true;
                }
            }
            return false;
        });
        return found;
    }

    // Waits until at least `n` emissions exist.
    bool wait_count(std::size_t n, std::chrono::milliseconds timeout = std::chrono::seconds(3)) {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, timeout, [&] { return emissions_.size() >= n; });
    }

private:
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<Emission> emissions_;
};
