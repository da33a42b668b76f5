#include "http/connection_deadline.h"

namespace kx {

void ConnectionDeadline::first_byte(Clock::time_point now) {
    // A new connection's head has been running since the accept; only a kept-alive one starts
    // its head now.
    if (step_ == Step::KeptAlive) enter(Step::Head, now + policy_.head);
    if (step_ == Step::NewConnection) step_ = Step::Head;
}

void ConnectionDeadline::head_read(Clock::time_point now) { enter(Step::Body, now + policy_.body); }

void ConnectionDeadline::handling() { enter(Step::Handling, Clock::time_point::max()); }

void ConnectionDeadline::answering(Clock::time_point now) {
    enter(Step::Answer, now + policy_.answer);
}

void ConnectionDeadline::answered(Clock::time_point now) {
    enter(Step::KeptAlive, now + policy_.idle);
}

void ConnectionDeadline::lingering(Clock::time_point now) {
    enter(Step::Linger, now + policy_.linger);
}

}  // namespace kx
