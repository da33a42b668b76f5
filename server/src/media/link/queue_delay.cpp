#include "media/link/queue_delay.h"

#include <algorithm>
#include <limits>

namespace kx::media {

std::optional<double> QueueDelay::on_report(const std::vector<Packet>& arrived) {
    if (arrived.empty()) return std::nullopt;
    std::int64_t latest_second = std::numeric_limits<std::int64_t>::min();
    std::int64_t report_least = std::numeric_limits<std::int64_t>::max();
    for (const Packet& p : arrived) {
        const std::int64_t delay = p.arrived_ns - p.sent_ns;
        const std::int64_t second = p.sent_ns / kBucketNs;
        Bucket& b = buckets_[static_cast<std::size_t>(second % kBuckets)];
        if (b.second != second) b = {second, delay};
        b.least = std::min(b.least, delay);
        latest_second = std::max(latest_second, second);
        report_least = std::min(report_least, delay);
    }
    std::int64_t base = std::numeric_limits<std::int64_t>::max();
    for (const Bucket& b : buckets_)
        if (b.second >= 0 && latest_second - b.second < kBuckets) base = std::min(base, b.least);
    return (report_least - base) / 1e6;
}

}  // namespace kx::media
