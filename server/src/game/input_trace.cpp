/*
 * Formats input packets as text lines with a receipt time and appends them to a file. record()
 * stamps and formats outside the lock, then goes through write(), which other trace lines use as
 * well; lines from several threads can therefore land slightly out of time order.
 */
#include "game/input_trace.h"

#include <cerrno>
#include <cstring>
#include <ctime>
#include <stdexcept>

#include "sim/input_packet.h"

namespace kx::game {
namespace {

unsigned u16(std::span<const std::uint8_t> b, std::size_t at) {
    // Low byte first: 34 12 in hex reads as 0x1234.
    return static_cast<unsigned>(b[at] | (b[at + 1] << 8));
}

int s16(std::span<const std::uint8_t> b, std::size_t at) {
    // Narrowed to 16 bits before the sign is applied, so 0xFFFF becomes -1 and not 65535.
    return static_cast<std::int16_t>(static_cast<std::uint16_t>(u16(b, at)));
}

}  // namespace

std::int64_t trace_clock_ns() {
    // The monotonic clock itself, not whatever steady_clock maps to.
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return std::int64_t{ts.tv_sec} * 1'000'000'000 + ts.tv_nsec;
}

std::string input_trace_line(std::int64_t receipt_ns, std::span<const std::uint8_t> packet) {
    // Keeps the fixed offsets below within the packet. A wrong size gives an empty line, which
    // record() then writes as nothing.
    if (packet.size() != sim::kInputPacketSize) return {};
    const unsigned time_ms = u16(packet, 4) | (u16(packet, 6) << 16);
    char line[160];
    std::snprintf(line, sizeof line, "%lld %u %u %u %d %d %d %d %d %d %u\n",
                  static_cast<long long>(receipt_ns), packet[1], u16(packet, 2), time_ms,
                  s16(packet, 8), s16(packet, 10), s16(packet, 12), s16(packet, 14),
                  s16(packet, 16), s16(packet, 18), u16(packet, 20));
    return line;
}

std::unique_ptr<InputTrace> InputTrace::open(const std::string& path) {
    std::FILE* file = std::fopen(path.c_str(), "w");
    if (!file) {
        throw std::runtime_error("cannot write the input trace " + path + ": " +
                                 std::strerror(errno));
    }
    return std::unique_ptr<InputTrace>(new InputTrace(file));
}

InputTrace::~InputTrace() { std::fclose(file_); }

void InputTrace::record(std::span<const std::uint8_t> packet) {
    write(input_trace_line(trace_clock_ns(), packet));
}

void InputTrace::write(const std::string& line) {
    // Held over both calls, so lines from different threads never mix.
    std::lock_guard lock(mutex_);
    std::fputs(line.c_str(), file_);
    std::fflush(file_);  // readers follow the file while the server runs
}

}  // namespace kx::game
