#pragma once

#include <functional>
#include <string>
#include <system_error>

// Runs `work` on a new thread with the given stack size and waits for it. Returns the error
// of starting the thread; `work` itself must not throw (the caller catches inside it).
std::error_code run_on_thread_with_stack(std::size_t stack_bytes, const char* name,
                                         const std::function<void()>& work);

// Starts a detached thread with the given name (at most 15 bytes) and stack size.
std::error_code start_detached_thread(const char* name, std::size_t stack_bytes,
                                      std::function<void()> work);
