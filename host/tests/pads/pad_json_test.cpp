#include "pads/pad_json.h"

#include <gtest/gtest.h>

#include <limits>

namespace {

PadSnapshot pad_with_id(std::uint64_t id) {
    PadSnapshot pad;
    pad.id = id;
    pad.name = "P";
    return pad;
}

TEST(PadJson, RecordMembersInOrderWithoutWhitespace) {
    PadSnapshot pad;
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
              R"("ry":1e-05,"lt":0,"rt":1,"buttons":32767,"start_pressed":true})");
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
    const std::string member = std::string("\"lt\":") + GetParam().json + ",";
    EXPECT_NE(json.find(member), std::string::npos) << json;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, PadJsonFloat,
    testing::Values(FloatCase{0.1f, "0.1"},  // not 0.10000000149011612
                    FloatCase{0.44444445f, "0.44444445"}, FloatCase{-0.5f, "-0.5"},
                    FloatCase{0.99996948f, "0.9999695"}, FloatCase{3.4028235e38f, "3.4028235e+38"},
                    FloatCase{std::numeric_limits<float>::quiet_NaN(), "null"},
                    FloatCase{std::numeric_limits<float>::infinity(), "null"},
                    FloatCase{-std::numeric_limits<float>::infinity(), "null"}));

TEST(PadJson, NotANumberIsNullInItsMemberOnly) {
    PadSnapshot pad = pad_with_id(0);
    pad.ry = std::numeric_limits<float>::quiet_NaN();
    EXPECT_EQ(to_json(pad), R"({"id":0,"name":"P","lx":0,"ly":0,"rx":0,"ry":null,"lt":0,"rt":0,)"
                            R"("buttons":0,"start_pressed":false})");
}

TEST(PadJson, ListsSortedByIdAndEmptyList) {
    EXPECT_EQ(to_json(PadList{}), "[]");
    PadList pads = {pad_with_id(2), pad_with_id(0), pad_with_id(1)};
    sort_by_id(pads);
    const std::string json = to_json(pads);
    const auto at = [&](const char* s) { return json.find(s); };
    ASSERT_NE(at(R"({"id":0,)"), std::string::npos);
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

TEST(PadJson, NameIsEscapedInsideTheRecord) {
    PadSnapshot pad = pad_with_id(0);
    pad.name = "A\"\n";
    EXPECT_NE(to_json(pad).find(R"("name":"A\"\n",)"), std::string::npos);
}

}  // namespace
