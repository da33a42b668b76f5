// Password checks run a few at a time; a bounded number more wait for their turn, first come
// first served. When the line is full a newcomer is turned away at once instead of holding an
// HTTP worker for a wait nobody can bound.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <optional>

namespace kx {

class CheckQueue {
public:
    CheckQueue(std::size_t running, std::size_t waiting);
    CheckQueue(const CheckQueue&) = delete;
    CheckQueue& operator=(const CheckQueue&) = delete;

    // A turn to run one check; the next waiter runs when it is destroyed.
    class Turn {
    public:
        explicit Turn(CheckQueue& queue) : queue_(&queue) {}
        Turn(Turn&& other) noexcept : queue_(other.queue_) { other.queue_ = nullptr; }
        Turn& operator=(Turn&&) = delete;
        ~Turn() {
            if (queue_ != nullptr) queue_->leave();
        }

    private:
        CheckQueue* queue_;
    };

    // Blocks until it is this caller's turn; nullopt at once when the line is full.
    std::optional<Turn> enter();

    struct Load {
        std::size_t running = 0;
        std::size_t waiting = 0;
    };
    Load load() const;
    std::size_t max_running() const { return max_running_; }

private:
    void leave();

    const std::size_t max_running_;
    const std::size_t max_waiting_;
    mutable std::mutex mutex_;
    std::condition_variable turn_;
    std::size_t running_ = 0;
    std::size_t waiting_ = 0;
    std::uint64_t next_ticket_ = 0;  // handed to the next waiter
    std::uint64_t now_serving_ = 0;  // the waiter that runs when a check ends
};

}  // namespace kx
