// A record of every valid input packet the server receives, for measuring input latency from
// outside (the bench compares these receipt times with when a pad changed). Off unless the
// server is started with --input-trace.
#pragma once

#include <cstdint>
#include <cstdio>
#include <memory>
#include <mutex>
#include <span>
#include <string>

namespace kx::media {

// One line: the receipt time on the monotonic clock in nanoseconds, then the packet's fields as
// sent (pad number, seq, time_ms, the six axes as signed 16-bit values, buttons), space-separated.
std::string input_trace_line(std::int64_t receipt_ns, std::span<const std::uint8_t> packet);

class InputTrace {
public:
    // Creates or truncates the file; throws std::runtime_error with a readable reason.
    static std::unique_ptr<InputTrace> open(const std::string& path);
    ~InputTrace();
    InputTrace(const InputTrace&) = delete;
    InputTrace& operator=(const InputTrace&) = delete;

    // Stamps the packet with the monotonic clock now and appends its line; any thread.
    void record(std::span<const std::uint8_t> packet);

private:
    explicit InputTrace(std::FILE* file) : file_(file) {}
    std::mutex mutex_;
    std::FILE* file_;
};

}  // namespace kx::media
