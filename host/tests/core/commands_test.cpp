/*
 * Checks command dispatch by name: app_version answers whatever its arguments, and each other name
 * tried gives no answer.
 */
#include "core/commands.h"

#include <gtest/gtest.h>

namespace {

TEST(HandleCommand, AppVersionAnswersJsonStringWhateverTheArguments) {
    for (const char* args : {"{\"any\":1}", "{}", ""}) {
        std::optional<std::string> answer = handle_command("app_version", args);
        ASSERT_TRUE(answer.has_value()) << "args " << args;
        // The answer is JSON text, so the quotes belong to it.
        EXPECT_EQ(*answer, "\"0.1.3\"");
    }
}

TEST(HandleCommand, OnlyTheExactNameIsHandled) {
    using namespace std::string_view_literals;
    // The sv suffix keeps the embedded NUL in the length; as a plain C string, that name would end
    // early and equal app_version.
    for (std::string_view name :
         {"App_version"sv, "APP_VERSION"sv, "app_version "sv, " app_version"sv, "app_versions"sv,
          "app_versio"sv, "app_version\0"sv, ""sv, "set_title"sv}) {
        EXPECT_FALSE(handle_command(name, "{}").has_value()) << "name '" << name << "'";
    }
}

}  // namespace
