/*
 * Checks the JSON text made from pad snapshots: member order, number spelling, string escaping and
 * the order of a list. Fixed cases pin down exact texts, while a sweep over pseudo-random floats
 * checks each spelling against a brute-force search for the shortest one that reads back
 * unchanged. The text is compared as a string and not parsed as JSON, so even a harmless change of
 * layout fails here.
 */
#include "pads/pad_json.h"

#include <gtest/gtest.h>

#include <bit>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <limits>
#include <regex>
#include <string>

namespace {

PadSnapshot pad_with_id(std::uint64_t id) {
    PadSnapshot pad;
    pad.id = id;
    pad.name = "P";
    return pad;
}

TEST(PadJson, RecordMembersInOrderWithoutWhitespace) {
    PadSnapshot pad;
    // The largest 64-bit value. Passing through a double would round it to 18446744073709551616.
    pad.id = 18446744073709551615u;
    pad.name = "Pad 1";
    pad.lx = 0.3f;
    pad.ly = -1.0f;
    pad.rx = 1.0f / 3.0f;
    pad.ry = 1e-5f;
    pad.lt = 0.0f;
    pad.rt = 1.0f;
    pad.buttons = 32767;
    pad.start_pressed = true;
    EXPECT_EQ(to_json(pad),
              R"({"id":18446744073709551615,"name":"Pad 1","lx":0.3,"ly":-1,"rx":0.33333334,)"
              R"("ry":1e-5,"lt":0,"rt":1,"buttons":32767,"start_pressed":true})");
}

struct FloatCase {
    float value;
    const char* json;
};

class PadJsonFloat : public testing::TestWithParam<FloatCase> {};

TEST_P(PadJsonFloat, ShortestSinglePrecisionOrNull) {
    PadSnapshot pad;
    pad.lt = GetParam().value;
    const std::string json = to_json(pad);
    // The closing comma belongs to the search text; without it, "0.1" would also match the start
    // of 0.10000000149011612.
    const std::string member = std::string("\"lt\":") + GetParam().json + ",";
    EXPECT_NE(json.find(member), std::string::npos) << json;
}

// The shorter spelling wins: 0.001 takes five characters and 1e-3 four, so the exponent is used,
// while 0.01 and 1e-2 tie at four and the plain form stays. JSON has no NaN or infinity, hence
// null.
INSTANTIATE_TEST_SUITE_P(
    Cases, PadJsonFloat,
    testing::Values(FloatCase{0.1f, "0.1"},  // not 0.10000000149011612
                    FloatCase{0.44444445f, "0.44444445"}, FloatCase{-0.5f, "-0.5"},
                    FloatCase{0.99996948f, "0.9999695"}, FloatCase{0.0f, "0"},
                    FloatCase{0.01f, "0.01"},  // a tie: the plain spelling
                    FloatCase{0.001f, "1e-3"}, FloatCase{1e-5f, "1e-5"},
                    FloatCase{3.4e-5f, "3.4e-5"},  // a stick just outside the dead zone
                    FloatCase{-3.4e-5f, "-3.4e-5"}, FloatCase{1.17549435e-38f, "1.1754944e-38"},
                    FloatCase{1e-45f, "1e-45"},  // the smallest subnormal
                    FloatCase{123456.0f, "123456"}, FloatCase{100000.0f, "1e5"},
                    FloatCase{-1.5e10f, "-1.5e10"}, FloatCase{3.4028235e38f, "3.4028235e38"},
                    FloatCase{-3.4028235e38f, "-3.4028235e38"},
                    FloatCase{std::numeric_limits<float>::quiet_NaN(), "null"},
                    FloatCase{std::numeric_limits<float>::infinity(), "null"},
                    FloatCase{-std::numeric_limits<float>::infinity(), "null"}));

// Also checks that the whole text was consumed, since from_chars stops quietly at the first
// character it can't use.
float read_float(const std::string& text) {
    float value = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    EXPECT_EQ(ec, std::errc()) << text;
    EXPECT_EQ(end, text.data() + text.size()) << text;
    return value;
}

// The length of the shortest JSON number that reads back as `value`, found by brute force: the
// best-rounded spelling with p significant digits (exponent written as JSON allows, "1e-5")
// and with k decimals, for every p and k.
std::size_t shortest_json_length(float value) {
    // npos is the largest size_t, so the first spelling that reads back replaces it.
    std::size_t best = std::string::npos;
    // Large enough for the longest fixed spelling tried: a sign, 39 digits, a point and 50
    // decimals make 91 characters.
    char buf[128];
    // p counts the digits after the point, so 8 means nine significant digits, enough to identify
    // any float.
    for (int p = 0; p <= 8; ++p) {
        const auto end =
            std::to_chars(buf, buf + sizeof buf, value, std::chars_format::scientific, p).ptr;
        std::string text(buf, end);
        const auto e = text.find('e');
        const int exponent = std::stoi(text.substr(e + 1));
        // to_chars writes a sign and at least two exponent digits, as in "1e-05" or "1e+05". Going
        // through an int gives "1e-5" and "1e5", and an exponent of 0 is dropped altogether.
        text = text.substr(0, e) + (exponent == 0 ? "" : "e" + std::to_string(exponent));
        if (read_float(text) == value) best = std::min(best, text.size());
    }
    // Fifty decimals reach past the smallest subnormal, whose first non-zero digit is at the 45th.
    for (int k = 0; k <= 50; ++k) {
        const auto end =
            std::to_chars(buf, buf + sizeof buf, value, std::chars_format::fixed, k).ptr;
        const std::string text(buf, end);
        if (read_float(text) == value) best = std::min(best, text.size());
    }
    return best;
}

// Over floats of every magnitude and both signs: the text is a JSON number (no '+', no
// leading zeros in the exponent), reads back as the same float, and no shorter one would.
TEST(PadJson, EveryFloatReadsBackFromItsShortestJsonNumber) {
    const std::regex json_number(R"(-?(0|[1-9][0-9]*)(\.[0-9]+)?(e-?[1-9][0-9]*)?)");
    std::uint32_t bits = 1;
    int checked = 0;
    for (int i = 0; i < 5000; ++i) {
        // Unsigned arithmetic wraps, so this yields the same sequence of bit patterns on each run
        // and a failure can be repeated.
        bits = bits * 1664525u + 1013904223u;
        const float value = std::bit_cast<float>(bits);
        // An exponent field of all ones means infinity or NaN, about one pattern in 256, and those
        // are written as null.
        if (!std::isfinite(value)) continue;
        PadSnapshot pad;
        pad.rt = value;
        const std::string json = to_json(pad);
        // Skips the five characters of "rt": to reach the number, which ends at the next comma
        // because another member follows.
        const auto from = json.find("\"rt\":") + 5;
        const std::string text = json.substr(from, json.find(',', from) - from);
        ASSERT_TRUE(std::regex_match(text, json_number)) << text;
        // Compares bits, since == would accept 0 for -0.
        ASSERT_EQ(std::bit_cast<std::uint32_t>(read_float(text)), bits) << text;
        ASSERT_EQ(text.size(), shortest_json_length(value)) << text;
        ++checked;
    }
    // Shows that the loop did its work and didn't skip most values: of 5000 patterns, only about
    // 20 should be left out.
    EXPECT_GT(checked, 4500);
}

TEST(PadJson, NotANumberIsNullInItsMemberOnly) {
    PadSnapshot pad = pad_with_id(0);
    pad.ry = std::numeric_limits<float>::quiet_NaN();
    EXPECT_EQ(to_json(pad), R"({"id":0,"name":"P","lx":0,"ly":0,"rx":0,"ry":null,"lt":0,"rt":0,)"
                            R"("buttons":0,"start_pressed":false})");
}

// The ids start as 2, 0, 1, so the order found in the text must come from sort_by_id.
TEST(PadJson, ListsSortedByIdAndEmptyList) {
    EXPECT_EQ(to_json(PadList{}), "[]");
    PadList pads = {pad_with_id(2), pad_with_id(0), pad_with_id(1)};
    sort_by_id(pads);
    const std::string json = to_json(pads);
    const auto at = [&](const char* s) { return json.find(s); };
    // Checked first because a missing record gives npos, which would make the later position
    // checks misleading.
    ASSERT_NE(at(R"({"id":0,)"), std::string::npos);
    // Position 1 is right after the opening bracket, so nothing comes before the first record.
    EXPECT_EQ(at(R"({"id":0,)"), 1u);
    EXPECT_LT(at(R"({"id":0,)"), at(R"({"id":1,)"));
    EXPECT_LT(at(R"({"id":1,)"), at(R"({"id":2,)"));
    EXPECT_NE(json.find(R"("start_pressed":false},{"id":1)"), std::string::npos) << json;
    EXPECT_EQ(json.back(), ']');
}

struct EscapeCase {
    const char* what;
    std::string text;
    std::string json;
};

class PadJsonName : public testing::TestWithParam<EscapeCase> {};

TEST_P(PadJsonName, EscapesOnlyQuoteBackslashAndControls) {
    EXPECT_EQ(json_string(GetParam().text), GetParam().json);
}

// JSON requires escapes only for the quote, the backslash and characters below 0x20. DEL (0x7f)
// and the bytes of UTF-8 sequences are above that and pass unchanged. The string of control
// characters is built with a length of 5 because it begins with a null, which would otherwise end
// it at once.
INSTANTIATE_TEST_SUITE_P(
    Cases, PadJsonName,
    testing::Values(EscapeCase{"quote and backslash", "a\"b\\c", R"("a\"b\\c")"},
                    EscapeCase{"short escapes", "\b\t\n\f\r", R"("\b\t\n\f\r")"},
                    EscapeCase{"other controls as \\u00XX", std::string("\x00\x01\x0b\x1b\x1f", 5),
                               R"("\u0000\u0001\u000b\u001b\u001f")"},
                    EscapeCase{"space, slash and DEL raw", " /\x7f", "\" /\x7f\""},
                    EscapeCase{"UTF-8 raw", "Manette \xc3\xa9\xe2\x80\x94\xf0\x9f\x8e\xae",
                               "\"Manette \xc3\xa9\xe2\x80\x94\xf0\x9f\x8e\xae\""},
                    EscapeCase{"empty", "", R"("")"}));

// The other cases call json_string() directly; this one shows that to_json() applies the same
// escaping to the name.
TEST(PadJson, NameIsEscapedInsideTheRecord) {
    PadSnapshot pad = pad_with_id(0);
    pad.name = "A\"\n";
    EXPECT_NE(to_json(pad).find(R"("name":"A\"\n",)"), std::string::npos);
}

}  // namespace
