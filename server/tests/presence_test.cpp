// Presence of station holders.
#include "core/presence.h"

#include <gtest/gtest.h>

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

}  // namespace
}  // namespace kx
