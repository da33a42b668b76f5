#include "media/link/queue_delay.h"

#include <algorithm>
#include <limits>

namespace kx::media {
namespace {

// A jump this close before a level began started it: the report that held the jump also held
// packets from before it, so the level begins with the report after.
constexpr std::int64_t kJumpNearNs = 250'000'000;

}  // namespace

std::optional<QueueDelay::Reading> QueueDelay::on_report(const std::vector<Packet>& arrived) {
    if (arrived.empty()) return std::nullopt;
    std::int64_t latest_second = std::numeric_limits<std::int64_t>::min();
    std::int64_t report_least = std::numeric_limits<std::int64_t>::max();
    std::int64_t first_sent = std::numeric_limits<std::int64_t>::max(), last_sent = 0;
    for (const Packet& p : arrived) {
        const std::int64_t delay = p.arrived_ns - p.sent_ns;
        const std::int64_t second = p.sent_ns / kBucketNs;
        Bucket& b = buckets_[static_cast<std::size_t>(second % kBuckets)];
        if (b.second != second) b = {second, delay};
        b.least = std::min(b.least, delay);
        latest_second = std::max(latest_second, second);
        report_least = std::min(report_least, delay);
        first_sent = std::min(first_sent, p.sent_ns);
        last_sent = std::max(last_sent, p.sent_ns);
        if (last_delay_ns_ >= 0 && delay - last_delay_ns_ >= std::int64_t(kLevelMinMs * 1e6))
            jump_sent_ns_ = p.sent_ns;
        last_delay_ns_ = delay;
    }
    std::int64_t base = std::numeric_limits<std::int64_t>::max();
    for (const Bucket& b : buckets_)
        if (b.second >= 0 && latest_second - b.second < kBuckets) base = std::min(base, b.least);
    const double excess = (report_least - base) / 1e6;
    // Summed over consecutive packets, the growth of the delay telescopes to last minus first.
    const auto delay = [](const Packet& p) { return p.arrived_ns - p.sent_ns; };
    const double gradient = arrived.size() < 2 ? 0.0
                                               : (delay(arrived.back()) - delay(arrived.front())) /
                                                     1e6 / double(arrived.size() - 1);

    if (excess < kLevelMinMs) {
        level_.reset();
        return Reading{excess, 0, gradient};
    }
    if (!level_ || std::max(level_->high, excess) - std::min(level_->low, excess) > kLevelBandMs)
        level_ = Level{first_sent, excess, excess};
    level_->low = std::min(level_->low, excess);
    level_->high = std::max(level_->high, excess);
    // A level that began with a jump (in this report or just before it) is a longer path.
    const bool jumped = jump_sent_ns_ >= 0 && level_->since_ns - jump_sent_ns_ <= kJumpNearNs;
    if (last_sent - level_->since_ns < (jumped ? kJumpHoldNs : kLevelHoldNs))
        return Reading{excess, 0, gradient};

    // The path grew by the level's least: every delay remembered is raised to the new one.
    const double grew = level_->low;
    const std::int64_t new_base = base + std::int64_t(grew * 1e6);
    for (Bucket& b : buckets_)
        if (b.second >= 0) b.least = std::max(b.least, new_base);
    level_.reset();
    return Reading{excess - grew, grew, gradient};
}

}  // namespace kx::media
