/*
 * Pins down the command line's contract: no arguments yield no reply and the application starts,
 * while any others tested yield a reply with a status and the text for each output stream.
 */
#include "cli/command_line.h"

#include <gtest/gtest.h>

TEST(CommandLine, NoArgumentsStartsTheApplication) {
    EXPECT_FALSE(reply_to_command_line({}).has_value());
}

// The pair --help --bogus shows that a leading --help wins: the unknown argument after it is not
// reported.
TEST(CommandLine, HelpAndVersionGoToStandardOutputWithStatusZero) {
    for (const auto& [args, first_line] :
         std::vector<std::pair<std::vector<std::string>, std::string>>{
             {{"--help"}, "Usage: kestrix-station [OPTION]"},
             {{"-h"}, "Usage: kestrix-station [OPTION]"},
             {{"--help", "--bogus"}, "Usage: kestrix-station [OPTION]"},
             {{"--version"}, "kestrix-station " KX_VERSION},
         }) {
        const auto reply = reply_to_command_line(args);
        ASSERT_TRUE(reply.has_value()) << args[0];
        EXPECT_EQ(reply->status, 0) << args[0];
        // Compares only up to the first newline, so the rest of the help text can change freely.
        EXPECT_EQ(reply->out.substr(0, reply->out.find('\n')), first_line);
        EXPECT_EQ(reply->err, "");
    }
    EXPECT_NE(reply_to_command_line({"--help"})->out.find("  --version"), std::string::npos);
}

// Only the first argument is named in the message: -platform offscreen complains about -platform
// alone. That toolkit option is refused like any other unknown word.
TEST(CommandLine, AnythingElseIsAnErrorOnStandardErrorWithStatusTwo) {
    const std::vector<std::vector<std::string>> cases{
        {"--versoin"}, {"kestrix://app"}, {"-platform", "offscreen"}};
    for (const auto& args : cases) {
        const auto reply = reply_to_command_line(args);
        ASSERT_TRUE(reply.has_value());
        EXPECT_EQ(reply->status, 2);
        EXPECT_EQ(reply->out, "");
        EXPECT_EQ(reply->err, "kestrix-station: unexpected argument '" + args[0] +
                                  "'\nTry 'kestrix-station --help' for more information.\n");
    }
}
