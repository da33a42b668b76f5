// C++ data for a C callback (a GObject signal, a pad probe, a promise, a GLib source): one heap
// copy, made by callback_data() and freed by GLib through free_callback_data (or, for a signal,
// free_callback_closure) once the callback can no longer run. A std::shared_ptr inside keeps its
// object alive for as long as that.
#pragma once

#include <glib-object.h>

#include <utility>

namespace kx::media {

template <typename T>
gpointer callback_data(T value) {
    return new T(std::move(value));
}

template <typename T>
T& from_callback(gpointer data) {
    return *static_cast<T*>(data);
}

template <typename T>
void free_callback_data(gpointer data) {
    delete static_cast<T*>(data);
}

template <typename T>
void free_callback_closure(gpointer data, GClosure*) {
    delete static_cast<T*>(data);
}

// Connects `callback` to `signal` of `instance` with a copy of `value` as its data.
template <typename T>
gulong connect_signal(gpointer instance, const char* signal, GCallback callback, T value) {
    return g_signal_connect_data(instance, signal, callback, callback_data(std::move(value)),
                                 free_callback_closure<T>, GConnectFlags(0));
}

}  // namespace kx::media
