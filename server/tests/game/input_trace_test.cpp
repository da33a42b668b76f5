/*
 * Checks how a binary input packet becomes one line of text, first through the pure formatter with
 * a given time, then through a real file where the recorder supplies the time itself. The file
 * test therefore compares the times only loosely and the remaining fields exactly.
 */
#include "game/input_trace.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <vector>

namespace kx::game {
namespace {

// gamepad1, seq 5, time 123456 ms, lx 16384, ly -32767, buttons 129; then extremes that show
// the signed and unsigned fields are read as such.
TEST(InputTrace, LineHoldsTheReceiptTimeAndThePacketsFieldsAsSent) {
    // Fields are little-endian: 40 E2 01 00 is 0x0001E240 = 123456, and 01 80 is 0x8001 = -32767
    // as a signed value.
    const std::vector<std::uint8_t> example = {0xB2, 0x01, 0x05, 0x00, 0x40, 0xE2, 0x01, 0x00,
                                               0x00, 0x40, 0x01, 0x80, 0x00, 0x00, 0x00, 0x00,
                                               0x00, 0x00, 0x00, 0x00, 0x81, 0x00};
    EXPECT_EQ(input_trace_line(987654321012, example),
              "987654321012 1 5 123456 16384 -32767 0 0 0 0 129\n");
    const std::vector<std::uint8_t> extremes = {0xB2, 0x02, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF,
                                                0xFF, 0x7F, 0x01, 0x80, 0xFF, 0xFF, 0x00, 0x00,
                                                0x00, 0x00, 0x00, 0x00, 0xFF, 0xFF};
    EXPECT_EQ(input_trace_line(1, extremes), "1 2 65535 4294967295 32767 -32767 -1 0 0 0 65535\n");
    // One byte short of the 22-byte packet gives an empty string, not a partial line.
    EXPECT_EQ(input_trace_line(1, std::vector<std::uint8_t>(21, 0)), "");
}

TEST(InputTrace, RecordsAppendLinesAndAnUnwritablePathIsRefusedWithItsReason) {
    const auto path = std::filesystem::temp_directory_path() / "kx-input-trace-test.txt";
    {
        // The trace goes out of scope before the file is read back.
        auto trace = InputTrace::open(path.string());
        std::vector<std::uint8_t> packet(22, 0);
        packet[0] = 0xB2;
        packet[1] = 1;
        trace->record(packet);
        // Byte 2 is the low byte of seq, so the two lines differ and their order shows.
        packet[2] = 1;
        trace->record(packet);
    }
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    std::filesystem::remove(path);
    std::istringstream lines(text.str());
    long long a = 0, b = 0;
    std::string rest_a, rest_b;
    lines >> a;
    std::getline(lines, rest_a);
    lines >> b;
    std::getline(lines, rest_b);
    EXPECT_GT(a, 0);
    // Both records may fall in the same clock tick, so equal times are allowed.
    EXPECT_GE(b, a);
    EXPECT_EQ(rest_a, " 1 0 0 0 0 0 0 0 0 0");
    EXPECT_EQ(rest_b, " 1 1 0 0 0 0 0 0 0 0");

    try {
        InputTrace::open("/nonexistent-dir/trace.txt");
        FAIL() << "opened an unwritable path";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(),
                     "cannot write the input trace /nonexistent-dir/trace.txt: No such file or "
                     "directory");
    }
}

}  // namespace
}  // namespace kx::game
