/*
 * Drives the effort decision with simulated one-second checks and tests when saving starts, how
 * long it lasts and when full effort is tried again. The object and the time point carry over from
 * call to call, so each expectation depends on the seconds fed before it.
 */
#include "media/view/encoder_effort.h"

#include <gtest/gtest.h>

namespace kx::media {
namespace {

using namespace std::chrono_literals;
using Clock = EncoderEffort::Clock;

// Feeds one check a second from `t` on, each with `due` frames due and `encoded` done; returns
// the effort after the last.
bool seconds_of(EncoderEffort& e, Clock::time_point& t, int n, double due, double encoded) {
    bool saving = e.saving();
    for (int i = 0; i < n; ++i) saving = e.update(due, encoded, t += 1s);
    return saving;
}

TEST(EncoderEffort, SavesOnlyOnceTheEncodersFallBehindForSeconds) {
    EncoderEffort e;
    Clock::time_point t{};
    EXPECT_FALSE(seconds_of(e, t, 60, 120, 115)) << "keeping up, give or take a frame";
    EXPECT_FALSE(seconds_of(e, t, 2, 120, 80)) << "a key frame, or two slow seconds";
    // One good second clears the count of slow ones; otherwise the two before it and the next two
    // at 110 of 120 would already start saving.
    EXPECT_FALSE(seconds_of(e, t, 1, 120, 120));
    EXPECT_FALSE(seconds_of(e, t, 10, 5, 0)) << "too few frames due to judge";
    EXPECT_FALSE(seconds_of(e, t, 2, 120, 110));
    EXPECT_TRUE(seconds_of(e, t, 1, 120, 110));
    EXPECT_TRUE(seconds_of(e, t, 29, 120, 120)) << "it keeps saving for a while";
}

TEST(EncoderEffort, TrialsThatFallBehindAtOnceComeLessAndLessOften) {
    EncoderEffort e;
    Clock::time_point t{};
    ASSERT_FALSE(seconds_of(e, t, 2, 120, 90));
    ASSERT_TRUE(seconds_of(e, t, 1, 120, 90));
    for (int wait : {30, 60, 120, 240, 480, 480}) {
        SCOPED_TRACE(testing::Message() << "waiting " << wait << " s");
        // Saving must last through second wait - 1 and end on the next; the slow second after that
        // starts the following, doubled wait, up to 480 s.
        EXPECT_TRUE(seconds_of(e, t, wait - 1, 120, 120));
        EXPECT_FALSE(seconds_of(e, t, 1, 120, 120)) << "tried at full effort";
        EXPECT_TRUE(seconds_of(e, t, 1, 120, 90)) << "and behind again: one second ends a trial";
    }
    // A trial that holds brings the wait back to its start.
    EXPECT_TRUE(seconds_of(e, t, 479, 120, 120));
    // The first of these 30 seconds completes the 480 s wait, and the rest keep up at 118 of 120,
    // so the trial holds.
    EXPECT_FALSE(seconds_of(e, t, 30, 120, 118));
    EXPECT_FALSE(seconds_of(e, t, 2, 120, 90)) << "past the trial, slow seconds count as at first";
    EXPECT_TRUE(seconds_of(e, t, 1, 120, 90));
    EXPECT_TRUE(seconds_of(e, t, 29, 120, 120));
    EXPECT_FALSE(seconds_of(e, t, 1, 120, 120));
}

}  // namespace
}  // namespace kx::media
