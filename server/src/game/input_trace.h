// A record of every valid input packet the server receives, for measuring input latency from
// outside (the bench compares these receipt times with when a pad changed), and of where each
// drawn frame was on its way out (lines that begin with a word, see frame_trace.h). Off unless
// the server is started with --input-trace.
#pragma once

#include <cstdint>
#include <cstdio>
#include <memory>
#include <mutex>
#include <span>
#include <string>

namespace kx::game {

// One line: the receipt time on the monotonic clock in nanoseconds, then the packet's fields as
// sent (pad number, seq, time_ms, the six axes as signed 16-bit values, buttons), space-separated.
std::string input_trace_line(std::int64_t receipt_ns, std::span<const std::uint8_t> packet);

// The clock every trace line is stamped with: CLOCK_MONOTONIC, so that another process on the
// machine can compare its own stamps with ours.
std::int64_t trace_clock_ns();

class InputTrace {
public:
    // Creates or truncates the file; throws std::runtime_error with a readable reason.
    static std::unique_ptr<InputTrace> open(const std::string& path);
    ~InputTrace();
    InputTrace(const InputTrace&) = delete;
    InputTrace& operator=(const InputTrace&) = delete;

    // Stamps the packet with the monotonic clock now and appends its line; any thread.
    void record(std::span<const std::uint8_t> packet);
    // Appends a line as it is (it ends with a newline); any thread.
    void write(const std::string& line);

private:
    explicit InputTrace(std::FILE* file) : file_(file) {}
    std::mutex mutex_;
    std::FILE* file_;
};

}  // namespace kx::game
