#include "media/view/frame_schedule.h"

#include <gtest/gtest.h>

namespace kx::media {
namespace {

using namespace std::chrono_literals;
using T = FrameSchedule::Clock::time_point;

const std::array<bool, 4> kOnlyFirst{true, false, false, false};
const std::array<bool, 4> kFirstTwo{true, true, false, false};

TEST(FrameSchedule, ViewsKeepTheirRegularBeatAndAViewNobodyWatchesIsNeverDue) {
    FrameSchedule s(30ms, 15ms);
    const T t0 = T{} + 1s;
    EXPECT_EQ(s.take_due(t0, kFirstTwo), (std::vector<std::size_t>{0, 1}));
    EXPECT_EQ(s.next_due(kFirstTwo), t0 + 30ms);
    EXPECT_TRUE(s.take_due(t0 + 29ms, kFirstTwo).empty());
    // A little late: the beat stays where it was rather than drifting.
    EXPECT_EQ(s.take_due(t0 + 32ms, kFirstTwo), (std::vector<std::size_t>{0, 1}));
    EXPECT_EQ(s.next_due(kFirstTwo), t0 + 60ms);
    // After a stall the beat starts again from now instead of catching up.
    EXPECT_EQ(s.take_due(t0 + 500ms, kOnlyFirst), (std::vector<std::size_t>{0}));
    EXPECT_EQ(s.next_due(kOnlyFirst), t0 + 530ms);
    // View 1 went unwatched meanwhile: when it comes back it is due at once.
    EXPECT_EQ(s.take_due(t0 + 501ms, kFirstTwo), (std::vector<std::size_t>{1}));
    EXPECT_EQ(s.next_due({false, false, false, false}), T::max());
}

TEST(FrameSchedule, AViewAskedForSoonIsDrawnAfterTheGapAndItsBeatRestartsFromThere) {
    FrameSchedule s(30ms, 15ms);
    const T t0 = T{} + 1s;
    s.take_due(t0, kFirstTwo);
    // Asked 5 ms after its frame: not before the gap has passed.
    s.soon(0);
    EXPECT_EQ(s.next_due(kFirstTwo), t0 + 15ms);
    EXPECT_TRUE(s.take_due(t0 + 10ms, kFirstTwo).empty());
    EXPECT_EQ(s.take_due(t0 + 15ms, kFirstTwo), (std::vector<std::size_t>{0}));
    EXPECT_TRUE(s.early(0));
    // The early frame takes the place of the regular one: the next is a period after it.
    EXPECT_EQ(s.take_due(t0 + 30ms, kFirstTwo), (std::vector<std::size_t>{1}));
    EXPECT_FALSE(s.early(1));
    EXPECT_EQ(s.next_due(kOnlyFirst), t0 + 45ms);
    // Asked long after its last frame: at once.
    s.soon(1);
    EXPECT_EQ(s.take_due(t0 + 50ms, kFirstTwo), (std::vector<std::size_t>{0, 1}));
    // A request for a view nobody watches is forgotten.
    s.soon(2);
    EXPECT_EQ(s.next_due(kFirstTwo), t0 + 75ms);
}

}  // namespace
}  // namespace kx::media
