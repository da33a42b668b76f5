/*
 * Brings termination signals into the Qt event loop: the handler writes one byte to a socket pair,
 * and a notifier on the other end reads it and quits the application.
 */
#include "shell/quit_on_signal.h"

#include <sys/socket.h>
#include <unistd.h>

#include <QCoreApplication>
#include <QSocketNotifier>
#include <atomic>
#include <csignal>

namespace {

int wake_fds[2] = {-1, -1};
std::atomic_int signals_seen{0};
static_assert(std::atomic_int::is_always_lock_free, "used from a signal handler");

// fetch_add returns the count before this signal: 0 lets the first one write its byte, while a
// second SIGTERM (15) sees 1 and exits with 143.
void on_signal(int sig) {
    // Only async-signal-safe calls here.
    if (signals_seen.fetch_add(1) > 0) ::_exit(128 + sig);
    const char byte = 1;
    [[maybe_unused]] ssize_t n = ::write(wake_fds[1], &byte, 1);
}

}  // namespace

void quit_on_termination_signals(QObject* parent) {
    // Comes before the handlers are installed, since they write to this pair; on failure the
    // signals keep their former action.
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, wake_fds) != 0) return;
    auto* notifier = new QSocketNotifier(wake_fds[0], QSocketNotifier::Read, parent);
    QObject::connect(notifier, &QSocketNotifier::activated, parent, [] {
        char byte;
        [[maybe_unused]] ssize_t n = ::read(wake_fds[0], &byte, 1);
        QCoreApplication::quit();
    });
    constexpr int kSignals[] = {SIGTERM, SIGINT, SIGHUP};
    struct sigaction action = {};
    action.sa_handler = on_signal;
    sigemptyset(&action.sa_mask);
    // One handler at a time, so that the count decides which signal is the second.
    for (int sig : kSignals) sigaddset(&action.sa_mask, sig);
    // System calls interrupted by the first signal resume where they can, instead of failing with
    // EINTR.
    action.sa_flags = SA_RESTART;
    for (int sig : kSignals) sigaction(sig, &action, nullptr);
}
