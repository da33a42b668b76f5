// When a connection must have got to its next step, or be closed. Each limit covers a whole
// step, not each read: a client that sends one byte a second still meets the deadline of its
// request head. A new connection's wait for its first byte counts toward its head; a kept-alive
// connection may stay silent longer between requests, and its head deadline starts with the
// next request's first byte.
#pragma once

#include <chrono>

namespace kx {

struct DeadlinePolicy {
    std::chrono::milliseconds head{10'000};    // accept (or a request's first byte) to end of head
    std::chrono::milliseconds body{10'000};    // end of head to end of body (64 KiB at most)
    std::chrono::milliseconds idle{30'000};    // a kept-alive connection between requests
    std::chrono::milliseconds answer{10'000};  // writing an answer to a client that reads slowly
    std::chrono::milliseconds linger{2'000};   // reading what follows a refused body, then close
};

class ConnectionDeadline {
public:
    using Clock = std::chrono::steady_clock;
    enum class Step { NewConnection, KeptAlive, Head, Body, Handling, Answer, Linger };

    ConnectionDeadline(const DeadlinePolicy& policy, Clock::time_point accepted)
        : policy_(policy), step_(Step::NewConnection), at_(accepted + policy.head) {}

    Step step() const { return step_; }
    // The deadline of the current step; Clock::time_point::max() while a handler runs (the
    // server's own work is bounded by the handlers, not by the client).
    Clock::time_point at() const { return at_; }

    void first_byte(Clock::time_point now);  // the next request has begun
    void head_read(Clock::time_point now);   // the body, if any, comes next
    void handling();                         // the request is with a handler
    void answering(Clock::time_point now);   // the answer is being written
    void answered(Clock::time_point now);    // kept alive: waiting for the next request
    void lingering(Clock::time_point now);   // closing after a refusal

private:
    void enter(Step step, Clock::time_point at) {
        step_ = step;
        at_ = at;
    }

    DeadlinePolicy policy_;
    Step step_;
    Clock::time_point at_;
};

}  // namespace kx
