#include "signin_policy/check_queue.h"

#include <algorithm>

namespace kx {

CheckQueue::CheckQueue(std::size_t running, std::size_t waiting)
    : max_running_(std::max<std::size_t>(1, running)), max_waiting_(waiting) {}

std::optional<CheckQueue::Turn> CheckQueue::enter() {
    std::unique_lock lock(mutex_);
    if (waiting_ == 0 && running_ < max_running_) {
        ++running_;
        return Turn(*this);
    }
    if (waiting_ >= max_waiting_) return std::nullopt;
    const std::uint64_t ticket = next_ticket_++;
    ++waiting_;
    turn_.wait(lock, [&] { return ticket == now_serving_ && running_ < max_running_; });
    ++now_serving_;
    --waiting_;
    ++running_;
    // The next waiter may be able to run as well (when more than one check runs at a time).
    turn_.notify_all();
    return Turn(*this);
}

void CheckQueue::leave() {
    {
        std::lock_guard lock(mutex_);
        --running_;
    }
    turn_.notify_all();
}

CheckQueue::Load CheckQueue::load() const {
    std::lock_guard lock(mutex_);
    return {running_, waiting_};
}

}  // namespace kx
