/*
 * Runs a private GLib main context on one thread and feeds it closures, either once through post()
 * or repeatedly through every(). Each closure is handed to GLib together with its free function,
 * so it lives as long as its source.
 */
#include "media/glib_loop.h"

#include <pthread.h>

#include "media/callback_data.h"

namespace kx::media {

GlibLoop::GlibLoop() : context_(g_main_context_new()), loop_(g_main_loop_new(context_, FALSE)) {
    thread_ = std::thread([this] {
        pthread_setname_np(pthread_self(), "kx-glib");
        g_main_context_push_thread_default(context_);
        g_main_loop_run(loop_);
        g_main_context_pop_thread_default(context_);
    });
}

GlibLoop::~GlibLoop() {
    stop();
    g_main_loop_unref(loop_);
    g_main_context_unref(context_);
}

void GlibLoop::post(std::function<void()> fn) {
    using Task = std::function<void()>;
    g_main_context_invoke_full(
        context_, G_PRIORITY_DEFAULT,
        [](gpointer data) -> gboolean {
            from_callback<Task>(data)();
            return G_SOURCE_REMOVE;
        },
        callback_data(Task(std::move(fn))), free_callback_data<Task>);
}

void GlibLoop::stop() {
    // After the first join the thread is no longer joinable, so the destructor may follow an
    // explicit stop().
    if (!thread_.joinable()) return;
    // Quitting from inside the loop also works when stop() comes before g_main_loop_run() has
    // started; a direct quit would be lost then.
    post([this] { g_main_loop_quit(loop_); });
    thread_.join();
}

void GlibLoop::every(unsigned ms, std::function<bool()> fn) {
    using Repeated = std::function<bool()>;
    GSource* source = g_timeout_source_new(ms);
    g_source_set_callback(
        source,
        [](gpointer data) -> gboolean {
            return from_callback<Repeated>(data)() ? G_SOURCE_CONTINUE : G_SOURCE_REMOVE;
        },
        callback_data(Repeated(std::move(fn))), free_callback_data<Repeated>);
    g_source_attach(source, context_);
    g_source_unref(source);
}

}  // namespace kx::media
