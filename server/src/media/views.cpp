// The station views the connections share: made for a view's first connection and dropped
// after its last, a key frame for a connection whose picture was lost, and the encoder rates
// that follow the links of the connections that show the view: the main encoding the driver's
// (or, without a driver, the best watcher's), the low-rate one the slowest of the watchers that
// have moved to it.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <optional>

#include "media/connection.h"
#include "media/link/link_limits.h"
#include "media/media_server.h"
#include "media/view/view_rate_policy.h"

namespace kx::media {
namespace {

using limits::kHeadroom;
// Encoders that finished fewer of the frames they were due than this fell behind.
constexpr double kEncodersBehindBelow = 0.95;

void set_rate(ViewPipeline& view, Encoding e, double bps) {
    const double now = view.bitrate(e);
    if (std::abs(bps - now) >= limits::kRateChange * now)
        view.set_bitrate(e, static_cast<int>(bps));
}

}  // namespace

ViewPipeline& MediaServer::view_for(sim::Slot slot) {
    const int v = sim::index(slot);
    {
        std::lock_guard lock(views_mutex_);
        if (!views_[v]) {
            // Torn down on the loop thread, which builds and changes the pipelines, even when
            // the frame thread lets go of it last.
            views_[v] = std::shared_ptr<ViewPipeline>(
                new ViewPipeline(
                    std::string(sim::slot_name(slot)), loop_.context(),
                    [this, slot](GstMessage* m) { on_bus(slot, m); }, packet_threads_,
                    frame_trace_ ? frame_trace_->push_hook(slot) : nullptr),
                [this](ViewPipeline* gone) { loop_.post([gone] { delete gone; }); });
            if (frame_trace_ && views_[v]->ok()) frame_trace_->watch_view(slot, *views_[v]);
            if (encoder_effort_.saving()) views_[v]->save_effort(true);
        }
    }
    ++view_connections_[v];
    view_running_[v] = true;
    return *views_[v];
}

void MediaServer::view_left(sim::Slot slot) {
    const int v = sim::index(slot);
    if (--view_connections_[v] == 0) {
        // Nobody watches this view: stop drawing and encoding it.
        view_running_[v] = false;
        std::shared_ptr<ViewPipeline> gone;
        {
            std::lock_guard lock(views_mutex_);
            gone = std::move(views_[v]);
        }
    }
}

void MediaServer::update_rates() {
    struct Seen {
        Connection* connection;
        ConnectionRate rate;
        Link::Reading link;
    };
    std::array<std::vector<Seen>, 4> by_view;
    const auto now = Link::Clock::now();
    for (const auto& [id, connection] : connections_) {
        if (!connection->formed || connection->removed || !connection->tee_pad()) continue;
        ConnectionRate c;
        c.driver = driver_of_[sim::index(connection->slot)] == id;
        const Link::Reading link = connection->link->read(now);
        c.heard = link.heard;
        c.estimate_bps = link.estimate_bps;
        by_view[sim::index(connection->slot)].push_back({connection.get(), c, link});
    }
    // At most one low-rate encoder starts per round for watchers: the meter shows its cost only
    // a second later.
    bool low_may_start = low_encoder_fits();
    std::lock_guard lock(views_mutex_);
    for (sim::Slot s : sim::kSlots) {
        auto& view = views_[sim::index(s)];
        if (!view || !view->ok()) continue;
        const auto& seen = by_view[sim::index(s)];
        const double main_bps = view->bitrate(Encoding::Main);
        // While the machine is short of CPU, the watchers of a busy view take the low-rate
        // encoding: its few small packets cost far less to send than the main one's.
        int watchers = 0;
        for (const Seen& c : seen) watchers += !c.rate.driver;
        const bool cpu_down = watchers_down(watchers);
        double slowest = limits::kLowMaxBps;
        std::optional<double> driver_low;
        for (const Seen& c : seen) {
            const double usable = c.rate.estimate_bps * (1.0 - kHeadroom);
            // A connection still climbing from its start is not slow: only a link that has
            // shown congestion moves down.
            const Encoding chosen = c.connection->encoding.update(
                c.rate.driver, {c.rate.heard && c.link.limited, usable, c.link.calm}, main_bps,
                now);
            Encoding e = chosen;
            double pace_floor = 0;
            if (cpu_down && !c.rate.driver) {
                e = Encoding::Low;
            } else if (e == Encoding::Low && !c.rate.driver && view->low_users() == 0) {
                // A watcher whose link dipped would start the low-rate encoder: only where the
                // server has the CPU for it.
                if (low_may_start) {
                    low_may_start = false;
                } else {
                    e = Encoding::Main;
                    pace_floor = main_bps;  // see Link::pace_at_least
                }
            }
            c.connection->link->pace_at_least(pace_floor);
            view->set_encoding(c.connection->tee_pad(), e);
            if (e != Encoding::Low) continue;
            slowest = std::min(slowest, usable);
            if (c.rate.driver) driver_low = usable;
        }
        // The main encoding follows the connections that get it (all of them while none has
        // moved down yet).
        std::vector<ConnectionRate> rates;
        for (const Seen& c : seen)
            if (c.connection->encoding.current() == Encoding::Main && !(cpu_down && !c.rate.driver))
                rates.push_back(c.rate);
        if (const auto rate = view_rate(rates, kHeadroom, limits::kMainMinBps, limits::kMainMaxBps))
            set_rate(*view, Encoding::Main, *rate);

        // A driver on the low encoding decides its rate, as it decides the main one's.
        set_rate(*view, Encoding::Low,
                 std::clamp(driver_low.value_or(slowest), limits::kLowMinBps, limits::kLowMaxBps));
    }
}

Link::KeyFrameRequest MediaServer::key_frames_for(int connection_id) {
    // The link asks on an RTP thread; the view is the loop thread's.
    return [this, connection_id](std::chrono::milliseconds after) {
        loop_.post([this, connection_id, after] {
            if (after.count() == 0) return refresh_picture(connection_id);
            loop_.every(static_cast<unsigned>(after.count()), [this, connection_id] {
                refresh_picture(connection_id);
                return false;
            });
        });
    };
}

void MediaServer::refresh_picture(int connection_id) {
    const auto it = connections_.find(connection_id);
    if (it == connections_.end() || it->second->removed) return;
    std::lock_guard lock(views_mutex_);
    if (auto& view = views_[sim::index(it->second->slot)])
        view->request_key_frame(it->second->encoding.current());
}

// Each encoder that was fed throughout the span since the last check was due the frames handed
// to it, and at least its regular rate: frames the frame thread could not draw in time count
// as missed too.
void MediaServer::watch_encoders() {
    const auto now = std::chrono::steady_clock::now();
    const double seconds = std::chrono::duration<double>(now - encoders_checked_).count();
    encoders_checked_ = now;
    double due = 0, encoded = 0;
    std::lock_guard lock(views_mutex_);
    for (sim::Slot s : sim::kSlots) {
        const auto& view = views_[sim::index(s)];
        EncodersSeen& seen = encoders_seen_[sim::index(s)];
        if (!view || !view->ok()) {
            seen = {};
            continue;
        }
        for (Encoding e : {Encoding::Main, Encoding::Low}) {
            const EncoderCounts now_counts = view->counts(e);
            EncoderCounts& before = seen.counts[e == Encoding::Low];
            const bool same = seen.view == view.get() && now_counts.handed >= before.handed &&
                              now_counts.finished >= before.finished;
            const double handed = same ? static_cast<double>(now_counts.handed - before.handed) : 0;
            // Fed throughout: a connection that moves between the encodings stops one of them
            // halfway, and the frames it had in hand then are no sign of a busy machine.
            if (same && before.running && now_counts.running &&
                handed >= 0.5 * ViewPipeline::kFps * seconds) {
                due += std::max(handed, ViewPipeline::kFps * seconds);
                encoded += static_cast<double>(now_counts.finished - before.finished);
            }
            before = now_counts;
        }
        seen.view = view.get();
    }
    encoders_behind_ = due > 0 && encoded < kEncodersBehindBelow * due;
    const bool was_saving = encoder_effort_.saving();
    const bool saving = encoder_effort_.update(due, encoded, now);
    if (saving == was_saving) return;
    for (const auto& view : views_)
        if (view && view->ok()) view->save_effort(saving);
    if (saving)
        std::fprintf(stderr,
                     "media: the encoders fall behind (%.0f of %.0f frames in the last second); "
                     "they skip the blocks that barely changed until the machine has room again\n",
                     encoded, due);
    else
        std::fprintf(stderr, "media: the encoders are back at full effort\n");
}

void MediaServer::report_views() {
    std::lock_guard lock(views_mutex_);
    for (sim::Slot s : sim::kSlots) {
        auto& view = views_[sim::index(s)];
        if (!view) continue;
        const EncodeStats st = view->take_stats();
        if (st.converted == 0) continue;
        std::fprintf(stderr,
                     "media: view %s: %.1f fps, convert %.2f ms, encode %.2f ms per frame, %d "
                     "connections, %d kbit/s, %llu key frames; low-rate: %d connections, %.1f "
                     "fps\n",
                     std::string(sim::slot_name(s)).c_str(), st.frames / 10.0,
                     st.convert_ms / st.converted, st.frames ? st.encode_ms / st.frames : 0.0,
                     view_connections_[sim::index(s)], view->bitrate() / 1000,
                     static_cast<unsigned long long>(st.key_frames), view->low_users(),
                     st.low_frames / 10.0);
    }
}

}  // namespace kx::media
