// Presence of station holders and the tokens whose last revocation signs a user out.
#include "core/presence.h"

#include <gtest/gtest.h>

#include "core/tokens.h"

namespace kx {
namespace {

TEST(Presence, AbsentOnlyAfterTheLimitWithoutASignOfLife) {
    Presence p(60'000);
    EXPECT_FALSE(p.absent("bob", 1'000)) << "first looked at: counts as seen then";
    EXPECT_FALSE(p.absent("bob", 60'999));
    EXPECT_TRUE(p.absent("bob", 61'000));
    p.seen("bob", 61'500);
    EXPECT_FALSE(p.absent("bob", 121'499));
    EXPECT_TRUE(p.absent("bob", 121'500));
    p.seen("bob", 50'000);  // a late report of an older sign of life changes nothing
    EXPECT_TRUE(p.absent("bob", 121'500));
    EXPECT_FALSE(p.absent("carol", 121'500)) << "each user on their own";
    p.forget("bob");
    EXPECT_FALSE(p.absent("bob", 500'000)) << "forgotten: starts again";
    EXPECT_TRUE(p.absent("bob", 560'000));
}

TEST(Tokens, RevokingTheLastTokenOfAUserSaysSo) {
    TokenStore store;
    const std::string a = store.issue("bob");
    const std::string b = store.issue("bob");
    const std::string c = store.issue("carol");
    EXPECT_FALSE(store.revoke("0123"));
    const auto first = store.revoke(a);
    ASSERT_TRUE(first);
    EXPECT_EQ(first->user, "bob");
    EXPECT_FALSE(first->last);
    EXPECT_FALSE(store.revoke(a)) << "once only";
    EXPECT_TRUE(store.signed_in("bob"));
    const auto second = store.revoke(b);
    ASSERT_TRUE(second);
    EXPECT_TRUE(second->last);
    EXPECT_FALSE(store.signed_in("bob"));
    EXPECT_TRUE(store.signed_in("carol"));
    EXPECT_EQ(store.user_for(c), "carol");
}

TEST(Tokens, BeyondTheCapTheOldestTokenStopsWorking) {
    TokenStore store;
    std::vector<std::string> tokens;
    for (std::size_t i = 0; i <= TokenStore::kMaxPerUser; ++i) tokens.push_back(store.issue("bob"));
    EXPECT_FALSE(store.user_for(tokens.front()));
    for (std::size_t i = 1; i < tokens.size(); ++i) EXPECT_EQ(store.user_for(tokens[i]), "bob");
    EXPECT_TRUE(store.signed_in("bob")) << "the dropped token is never a user's last";
}

}  // namespace
}  // namespace kx
