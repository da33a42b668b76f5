/*
 * Checks the validator for SDL controller mapping lines, and the lookup of a line's platform
 * field. Each row pairs a line with the exact message expected, or with nullopt if the line is
 * acceptable, so a change of wording in the validator has to be repeated here.
 */
#include "pads/mapping_string.h"

#include <gtest/gtest.h>

namespace {

constexpr const char* kGuid = "030000000d0f00000000000000000000";

struct MappingCase {
    const char* what;
    std::string line;
    std::optional<std::string> problem;
};

class MappingString : public testing::TestWithParam<MappingCase> {};

TEST_P(MappingString, TakesSdlsFormatAndSaysWhatIsWrong) {
    EXPECT_EQ(mapping_string_problem(GetParam().line), GetParam().problem);
}

// A std::string, because `+` can't join a character pointer and a literal.
const std::string g = kGuid;

INSTANTIATE_TEST_SUITE_P(
    Lines, MappingString,
    testing::Values(
        MappingCase{"buttons, axes, hat, trailing comma", g + ",My Pad,a:b1,leftx:a0,dpup:h0.1,",
                    std::nullopt},
        MappingCase{"half axes, reversed axis, qualifiers",
                    g + ",Pad,+leftx:b2,-leftx:b3,lefttrigger:-a2~,righttrigger:+a5,"
                        "platform:Linux,crc:1a2b,hint:!SDL_GAMECONTROLLER_USE_BUTTON_LABELS:=1",
                    std::nullopt},
        MappingCase{"SDL's catch-all entry", "default,Any Pad,a:b0", std::nullopt},
        MappingCase{"too few fields", g + ",My Pad", "expected GUID,name,control:input,..."},
        MappingCase{"GUID of letters", "zzzz,My Pad,a:b0",
                    "the GUID \"zzzz\" is not 32 hexadecimal digits"},
        MappingCase{"empty name", g + ",,a:b0", "the name is empty"},
        MappingCase{"field without colon", g + ",Pad,a:b0,b1", "\"b1\" is not control:input"},
        MappingCase{"misspelt control", g + ",Pad,strat:b7", "unknown control \"strat\""},
        MappingCase{"bad input", g + ",Pad,a:q7",
                    "\"q7\" is not an input such as b3, a2, a2~, +a2 or h0.1"},
        MappingCase{"hat without position", g + ",Pad,dpup:h0",
                    "\"h0\" is not an input such as b3, a2, a2~, +a2 or h0.1"},
        MappingCase{"qualifiers only", g + ",Pad,platform:Linux,", "no control is mapped"}),
    [](const auto& info) {
        // GoogleTest accepts only letters, digits and underscores in a test name, so other
        // characters become underscores: "empty name" runs as empty_name. Two descriptions that
        // differ only in punctuation would clash.
        std::string name;
        for (const char c : std::string(info.param.what)) name += std::isalnum(c) ? c : '_';
        return name;
    });

TEST(MappingString, PlatformField) {
    // The value runs to the next comma, so its spaces are kept.
    EXPECT_EQ(mapping_platform(g + ",Pad,a:b0,platform:Mac OS X,"), "Mac OS X");
    EXPECT_EQ(mapping_platform(g + ",Pad,a:b0"), std::nullopt);
}

}  // namespace
