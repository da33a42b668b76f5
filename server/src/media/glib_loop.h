// A GLib main loop on a thread of its own: the one thread that builds and tears down the
// GStreamer pipelines. Other threads hand it work with post().
#pragma once

#include <glib.h>

#include <functional>
#include <thread>

namespace kx::media {

// Threads: post() and every() from any thread; context() for sources attached to the loop.
class GlibLoop {
public:
    GlibLoop();
    ~GlibLoop();  // stops
    GlibLoop(const GlibLoop&) = delete;
    GlibLoop& operator=(const GlibLoop&) = delete;

    GMainContext* context() const { return context_; }
    // Runs `fn` on the loop thread: queued when called from another thread, at once when called
    // on the loop thread itself (so a task posted from the loop runs before post() returns).
    void post(std::function<void()> fn);
    // Runs `fn` on the loop thread every `ms` milliseconds while it returns true.
    void every(unsigned ms, std::function<bool()> fn);
    // Ends the loop thread once the tasks posted before have run; what is posted later never
    // runs. From any thread but the loop's; once is enough.
    void stop();

private:
    GMainContext* context_;
    GMainLoop* loop_;
    std::thread thread_;
};

}  // namespace kx::media
