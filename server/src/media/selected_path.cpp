#include "selected_path.h"

#ifndef GST_USE_UNSTABLE_API
#define GST_USE_UNSTABLE_API
#endif
#include <gst/webrtc/webrtc.h>

#include <optional>
#include <string_view>

namespace kx::media {
namespace {

struct Check {
    LinkRef link;
    std::function<void(bool)> changed;
};

// The selected pair's candidates are the only candidate entries webrtcbin reports (1.22 names
// its local and remote ones the wrong way round; both sides of a pair share the transport, so
// either will do). Their "protocol" is "udp", or "tcp-active" / "tcp-passive" / "tcp-so".
std::optional<bool> over_tcp(const GstStructure* stats) {
    std::optional<bool> tcp;
    const int n = gst_structure_n_fields(stats);
    for (int i = 0; i < n; ++i) {
        const GValue* v = gst_structure_get_value(stats, gst_structure_nth_field_name(stats, i));
        if (!v || !GST_VALUE_HOLDS_STRUCTURE(v)) continue;
        const GstStructure* entry = gst_value_get_structure(v);
        GstWebRTCStatsType type;
        if (!gst_structure_get(entry, "type", GST_TYPE_WEBRTC_STATS_TYPE, &type, nullptr) ||
            (type != GST_WEBRTC_STATS_LOCAL_CANDIDATE && type != GST_WEBRTC_STATS_REMOTE_CANDIDATE))
            continue;
        const char* protocol = gst_structure_get_string(entry, "protocol");
        if (!protocol) continue;
        tcp = tcp.value_or(false) || std::string_view(protocol).starts_with("tcp");
    }
    return tcp;
}

void on_stats(GstPromise* promise, gpointer data) {
    auto& check = *static_cast<Check*>(data);
    if (gst_promise_wait(promise) == GST_PROMISE_RESULT_REPLIED) {
        if (const GstStructure* stats = gst_promise_get_reply(promise)) {
            if (const auto tcp = over_tcp(stats)) {
                const bool was = check.link->over_tcp.exchange(*tcp);
                if (was != *tcp && check.changed) check.changed(*tcp);
            }
        }
    }
    gst_promise_unref(promise);
}

}  // namespace

void check_selected_path(GstElement* webrtc, const std::shared_ptr<LinkState>& link,
                         std::function<void(bool over_tcp)> changed) {
    GstPromise* promise =
        gst_promise_new_with_change_func(on_stats, new Check{link, std::move(changed)},
                                         [](gpointer data) { delete static_cast<Check*>(data); });
    g_signal_emit_by_name(webrtc, "get-stats", nullptr, promise);
}

}  // namespace kx::media
