/*
 * Feeds ChannelGate the labels one connection opens and compares its verdicts. Labels match
 * exactly, and input and events are each taken once. The gate remembers earlier opens: in both
 * long cases the seventh open, also the fifth not taken, ends the connection.
 */
#include "media/channel_gate.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace kx::media {
namespace {

using V = ChannelGate::Verdict;

// Each case: the labels a connection opens in order, and the verdict on each.
TEST(ChannelGate, TakesInputAndEventsOnceAndEndsAConnectionThatKeepsOpening) {
    struct Case {
        const char* what;
        std::vector<std::string> labels;
        std::vector<V> verdicts;
    };
    const std::vector<Case> cases = {
        {"the page's two", {"input", "events"}, {V::Take, V::Take}},
        {"either order", {"events", "input"}, {V::Take, V::Take}},
        {"a third channel", {"input", "events", "chat"}, {V::Take, V::Take, V::Refuse}},
        {"a second input", {"input", "input", "events"}, {V::Take, V::Refuse, V::Take}},
        {"a second events", {"events", "events"}, {V::Take, V::Refuse}},
        {"an empty label and near misses",
         {"", "Input", "events ", "input"},
         {V::Refuse, V::Refuse, V::Refuse, V::Take}},
        {"a burst",
         {"input", "events", "x", "x", "x", "x", "x", "x"},
         {V::Take, V::Take, V::Refuse, V::Refuse, V::Refuse, V::Refuse, V::End, V::End}},
        {"duplicates count too",
         {"input", "input", "input", "input", "input", "events", "input"},
         {V::Take, V::Refuse, V::Refuse, V::Refuse, V::Refuse, V::Take, V::End}},
    };
    for (const auto& c : cases) {
        // Each case needs a fresh gate, or an "input" taken in one case would be refused in the
        // next. Whole lists are compared, so a case needs one verdict per label.
        ChannelGate gate;
        std::vector<V> got;
        for (const auto& label : c.labels) got.push_back(gate.admit(label));
        EXPECT_EQ(got, c.verdicts) << c.what;
    }
}

}  // namespace
}  // namespace kx::media
