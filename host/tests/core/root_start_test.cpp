/*
 * Runs refuse_root_start over a table of user, sandbox variable and Chromium flags, checking
 * whether it returns a refusal and that the text says what to do instead.
 */
#include "core/root_start.h"

#include <gtest/gtest.h>

TEST(RootStart, RootIsRefusedUnlessTheWebEngineSandboxIsOff) {
    struct Case {
        bool root;
        const char* disable_sandbox;
        const char* chromium_flags;
        bool refused;
    };
    // A null pointer stands for an unset variable. The flag counts only as a whole word, with one
    // or two dashes and an optional =value, so --no-sandboxing, --disable-no-sandbox and a bare
    // no-sandbox all leave root refused.
    const Case cases[] = {
        {false, nullptr, nullptr, false},
        {true, nullptr, nullptr, true},
        {true, nullptr, "", true},
        {true, nullptr, "--disable-gpu", true},
        // Qt turns the sandbox off when its variable is set at all, "0" and "" included.
        {true, "1", nullptr, false},
        {true, "0", nullptr, false},
        {true, "", nullptr, false},
        {true, nullptr, "--disable-gpu --no-sandbox", false},
        {true, nullptr, "  -no-sandbox", false},
        {true, nullptr, "--no-sandbox=1", false},
        {true, nullptr, "--no-sandboxing --disable-no-sandbox no-sandbox", true},
        {false, nullptr, "--disable-gpu", false},
    };
    for (const Case& c : cases) {
        const auto refusal = refuse_root_start(c.root, c.disable_sandbox, c.chromium_flags);
        EXPECT_EQ(refusal.has_value(), c.refused)
            << "root " << c.root << ", QTWEBENGINE_DISABLE_SANDBOX "
            << (c.disable_sandbox ? c.disable_sandbox : "(unset)") << ", flags "
            << (c.chromium_flags ? c.chromium_flags : "(unset)");
        // Looks for a fragment only, so the rest of the message may be reworded.
        if (refusal) EXPECT_NE(refusal->find("run it as a normal user"), std::string::npos);
    }
}
