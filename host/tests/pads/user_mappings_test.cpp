/*
 * Checks where a user's gamepad mapping file is looked for, how its text is split into usable
 * lines and reported problems, and how a missing file, a directory and a real file are told apart
 * on disk. The path cases hand the lookup a map in place of the process environment, and the
 * parsing test passes in both text and platform name, so neither depends on the machine's
 * settings. The last test works in a temporary folder of its own and removes it at the end.
 */
#include "pads/user_mappings.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <map>

namespace {

struct PathCase {
    const char* what;
    std::map<std::string, std::string> env;
    std::optional<std::string> path;
};

class UserMappingsPath : public testing::TestWithParam<PathCase> {};

TEST_P(UserMappingsPath, InTheUsersConfigurationFolder) {
    const auto& env = GetParam().env;
    const auto path = user_mappings_path([&env](const char* name) -> const char* {
        // An absent name gives null, as getenv does, while a name set to "" gives an empty string;
        // the "no folder known" case needs that difference. The pointer refers into the test
        // parameter, which outlives the call.
        const auto it = env.find(name);
        return it == env.end() ? nullptr : it->second.c_str();
    });
    EXPECT_EQ(path ? std::optional(path->string()) : std::nullopt, GetParam().path);
}

#if defined(__linux__)
INSTANTIATE_TEST_SUITE_P(
    Env, UserMappingsPath,
    testing::Values(PathCase{"XDG_CONFIG_HOME first",
                             {{"XDG_CONFIG_HOME", "/x/cfg"}, {"HOME", "/home/u"}},
                             "/x/cfg/kestrix/gamecontrollerdb.txt"},
                    PathCase{"else ~/.config",
                             {{"HOME", "/home/u"}},
                             "/home/u/.config/kestrix/gamecontrollerdb.txt"},
                    PathCase{"a relative XDG_CONFIG_HOME is ignored",
                             {{"XDG_CONFIG_HOME", "cfg"}, {"HOME", "/home/u"}},
                             "/home/u/.config/kestrix/gamecontrollerdb.txt"},
                    PathCase{"no folder known", {{"XDG_CONFIG_HOME", ""}}, std::nullopt}));
#endif

constexpr const char* kGuid = "030000000d0f00000000000000000000";

TEST(UserMappings, GoodLinesApplyBadOnesAreReportedByLine) {
    const std::string g = kGuid;
    const std::string text =
        "\xEF\xBB\xBF# my pads\r\n"
        "\n" +
        g + ",Pad One,a:b0,platform:Linux,\r\n" + g +
        ",Pad Two,a:b0,platform:Windows,\n"  // another platform: skipped
        "   " +
        g + ",Pad Three,a:b0   \n" +  // no platform: everywhere
        g + ",Pad Four,strat:b7\n" + "nonsense";
    const UserMappings m = parse_user_mappings(text, "Linux", "pads.txt");
    ASSERT_EQ(m.lines.size(), 2u);
    EXPECT_EQ(m.lines[0].number, 3);
    // The carriage return is gone, but the platform field and its trailing comma stay in the text.
    EXPECT_EQ(m.lines[0].text, g + ",Pad One,a:b0,platform:Linux,");
    EXPECT_EQ(m.lines[1].number, 5);
    EXPECT_EQ(m.lines[1].text, g + ",Pad Three,a:b0");
    EXPECT_EQ(m.problems, (std::vector<std::string>{
                              "pads.txt:6: unknown control \"strat\"",
                              "pads.txt:7: expected GUID,name,control:input,...",
                          }));
}

TEST(UserMappings, MissingFileIsNoProblemADirectoryIs) {
    char dir[] = "/tmp/kx-mappings-XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    const std::filesystem::path folder = dir;
    const UserMappings missing = read_user_mappings(folder / "none.txt", "Linux");
    EXPECT_TRUE(missing.lines.empty());
    EXPECT_TRUE(missing.problems.empty());

    std::filesystem::create_directory(folder / "db.txt");
    EXPECT_EQ(read_user_mappings(folder / "db.txt", "Linux").problems,
              std::vector<std::string>{(folder / "db.txt").string() + ": not a file"});

    // The directory must go first, since the same name is now needed for a regular file.
    std::filesystem::remove(folder / "db.txt");
    std::ofstream(folder / "db.txt") << kGuid << ",Pad,a:b0\n";
    EXPECT_EQ(read_user_mappings(folder / "db.txt", "Linux").lines.size(), 1u);
    std::filesystem::remove_all(folder);
}

}  // namespace
