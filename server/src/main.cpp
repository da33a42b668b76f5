// kestrix-server: the reference match server.
#include <pthread.h>
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <memory>
#include <stdexcept>
#include <thread>

#include "cli/options.h"
#include "cli/users.h"
#include "core/accounts.h"
#include "http/api_server.h"
#include "process/heap.h"
#include "service/match_service.h"
#include "service/media_side.h"
#include "store/accounts_import.h"
#include "store/open_store.h"

namespace {

// Milliseconds on the monotonic clock, which setting the system time does not move; the service
// gets this function as its clock.
kx::Millis steady_ms() {
    using namespace std::chrono;
    return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
}

// Runs the server from its options to its end and returns the exit status: 1 when the set-up fails
// or the listener ends by itself, 0 after a stop signal.
int serve(const kx::ServeOptions& options) {
    std::vector<kx::IpNetwork> proxies;
    for (const std::string& text : options.trusted_proxies) {
        const auto network = kx::parse_network(text);
        if (!network) {
            std::fprintf(stderr,
                         "kestrix-server: --trusted-proxy %s is not an IPv4 or IPv6 address or "
                         "network (ADDR or ADDR/PREFIX)\n",
                         text.c_str());
            return 1;
        }
        proxies.push_back(*network);
    }
    // Declared before the service, which is built on *store, so that it is destroyed after it.
    std::unique_ptr<kx::Store> store;
    try {
        store = kx::open_store(options.database);
        if (const auto imported = kx::import_accounts_file(*store, options.accounts)) {
            std::fprintf(stderr,
                         "kestrix-server: imported %zu users from %s into %s (the file is left in "
                         "place, unchanged, as a backup)\n",
                         imported->added.size(), options.accounts.c_str(), store->where().c_str());
            for (const std::string& name : imported->existing) {
                std::fprintf(stderr,
                             "kestrix-server: %s exists in the store already: kept as it is\n",
                             name.c_str());
            }
        }
        // Counted after the import, so a new store filled from the accounts file passes.
        if (store->user_count() == 0) {
            std::fprintf(
                stderr,
                "kestrix-server: %s holds no users. Add one first: kestrix-server users add "
                "NAME --database %s\n",
                store->where().c_str(), store->where().c_str());
            return 1;
        }
    } catch (const kx::AccountsError& e) {
        std::fprintf(stderr, "kestrix-server: %s; it was left untouched\n", e.what());
        return 1;
    } catch (const kx::StoreError& e) {
        std::fprintf(stderr, "kestrix-server: %s\n", e.what());
        return 1;
    }

    // SIGINT and SIGTERM are taken by sigwait below; every thread started from here on (HTTP
    // workers, the ticker, a GLib main loop of the media side) inherits the blocked mask.
    sigset_t stop_signals;
    sigemptyset(&stop_signals);
    sigaddset(&stop_signals, SIGINT);
    sigaddset(&stop_signals, SIGTERM);
    // A thread with these signals unblocked could receive one itself, and the default action would
    // end the process without the shutdown below.
    pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);
    // Writing to a connection the peer has closed then fails with EPIPE instead of killing the
    // process.
    signal(SIGPIPE, SIG_IGN);

    kx::MatchService service(*store, steady_ms, options.time_scale);
    std::unique_ptr<kx::MediaSide> media;
    try {
        media = kx::make_media_side(service,
                                    kx::MediaOptions{options.input_trace, options.max_watchers,
                                                     options.public_addresses, options.rtc_ports});
    } catch (const std::runtime_error& e) {
        std::fprintf(stderr, "kestrix-server: %s\n", e.what());
        return 1;
    }
    // The two sides refer to each other: the media side is built on the service and only then
    // attached to it, before the ticker and HTTP threads start.
    service.attach_media(*media);

    // Every open HTTP connection is a descriptor: allow as many as the system lets this
    // process have, rather than the customary 1024.
    rlimit files{};
    // Raises the soft limit to the hard one, which needs no privilege. If either call fails, the
    // server goes on with the limit it has.
    if (getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur < files.rlim_max) {
        files.rlim_cur = files.rlim_max;
        setrlimit(RLIMIT_NOFILE, &files);
    }
    kx::ApiServerOptions http_options{options.ui_dir, {}, 48};
    http_options.connections_per_address =
        static_cast<std::size_t>(options.connections_per_address);
    // Only the parsed networks are moved away; the warning below still reads the texts in options.
    http_options.trusted_proxies = std::move(proxies);
    kx::ApiServer server(service, std::move(http_options));
    // Binding comes before any of the threads below exist, so a port in use can end in a plain
    // return with nothing to join.
    if (server.bind(options.host, options.port) < 0) {
        std::fprintf(stderr, "kestrix-server: cannot listen on %s:%d\n", options.host.c_str(),
                     options.port);
        return 1;
    }
    std::fprintf(stderr, "kestrix-server: listening on http://%s:%d\n", options.host.c_str(),
                 options.port);
    if (!kx::is_loopback_host(options.host) && options.trusted_proxies.empty()) {
        std::fprintf(stderr,
                     "kestrix-server: warning: serving plain HTTP on a network address; passwords "
                     "and sign-in tokens will cross the network unencrypted. Serve it behind a "
                     "TLS reverse proxy (see --trusted-proxy).\n");
    }
    std::thread ticker([&] { service.run_ticker(std::chrono::milliseconds(20)); });
    // Sessions ended by another server or a users command stop working here within a second.
    std::thread session_watch([&] { service.run_session_watch(std::chrono::milliseconds(1000)); });
    // A listener that ends by itself (its socket failed) must not leave a server running that
    // nobody can reach: it wakes the wait below, and the process ends with an error.
    std::atomic<bool> stopping{false};
    std::atomic<bool> listener_died{false};
    std::thread http([&] {
        // Returns after stop() or when the listening socket fails; stopping tells the two apart.
        server.run();
        if (!stopping) {
            // Set before the signal is sent, so the main thread finds it set once sigwait returns.
            // The signal is blocked, so it stays pending if sent before the main thread reaches
            // sigwait.
            listener_died = true;
            kill(getpid(), SIGTERM);
        }
    });

    int sig = 0;
    sigwait(&stop_signals, &sig);
    // Must come before server.stop(): otherwise the HTTP thread could take the requested end of
    // run() for a failure, and the exit status would be 1.
    stopping = true;
    if (listener_died) {
        std::fprintf(stderr, "kestrix-server: the listener on %s:%d stopped accepting; exiting\n",
                     options.host.c_str(), options.port);
    } else {
        std::fprintf(stderr, "kestrix-server: stopping\n");
    }
    // The HTTP thread ends first, while the service and media side that requests use still exist;
    // then the ticker and the session watch. Each thread must be joined, since destroying a
    // joinable std::thread terminates the process.
    server.stop();
    http.join();
    service.stop_ticker();
    ticker.join();
    service.stop_session_watch();
    session_watch.join();
    // Detached before it is destroyed, so the service is not left with a reference to a dead
    // object.
    service.detach_media();
    media.reset();
    return listener_died ? 1 : 0;
}

}  // namespace

// Parses the command line and hands over to the chosen mode. Status 2 means the command line could
// not be parsed, which scripts can tell from the 1 of a failed start.
int main(int argc, char** argv) {
    kx::process::bound_heap_arenas();  // before any thread starts
    kx::CommandLine cl;
    try {
        cl = kx::parse_command_line(std::vector<std::string>(argv + 1, argv + argc));
    } catch (const std::invalid_argument& e) {
        std::fprintf(stderr, "kestrix-server: %s\n\n%s", e.what(), kx::kUsage);
        return 2;
    }
    switch (cl.mode) {
        case kx::CommandLine::Mode::Help:
            // Help that was asked for goes to stdout; after a bad command line the same text goes
            // to stderr.
            std::fputs(kx::kUsage, stdout);
            return 0;
        case kx::CommandLine::Mode::Version:
            std::printf("kestrix-server %s\n", KX_VERSION);
            return 0;
        case kx::CommandLine::Mode::Users:
            return kx::run_users(cl.users);
        case kx::CommandLine::Mode::Serve:
            break;
    }
    return serve(cl.serve);
}
