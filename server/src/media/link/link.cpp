#include "media/link/link.h"

#include "media/link/echo_delivery.h"
#include "media/link/feedback.h"
#include "media/link/pacing.h"
#include "media/link/selected_path.h"

namespace kx::media {

void free_link(gpointer data) { delete static_cast<LinkRef*>(data); }
void free_link_closure(gpointer data, GClosure*) { free_link(data); }

GstElement* find_by_factory(GstElement* bin, const char* factory) {
    GstElement* found = nullptr;
    GstIterator* it = gst_bin_iterate_recurse(GST_BIN(bin));
    GValue item = G_VALUE_INIT;
    while (!found && gst_iterator_next(it, &item) == GST_ITERATOR_OK) {
        auto* e = GST_ELEMENT(g_value_get_object(&item));
        GstElementFactory* f = gst_element_get_factory(e);
        if (f && g_str_equal(GST_OBJECT_NAME(f), factory)) found = GST_ELEMENT(gst_object_ref(e));
        g_value_reset(&item);
    }
    g_value_unset(&item);
    gst_iterator_free(it);
    return found;
}

void Link::attach(GstElement* bin, GstElement* webrtc, int video_pt, int twcc_id,
                  KeyFrameRequest request) {
    key_frame = std::move(request);
    const std::shared_ptr<Link> self = shared_from_this();
    // Before the feedback is watched, which hands the repair its reports.
    record_sent_packets(webrtc, self, video_pt, twcc_id);
    watch_feedback(webrtc, self);
    guard_echoes(webrtc, self);
    pace_video(bin, self);
}

void Link::check_path(GstElement* webrtc, std::function<void(bool over_tcp)> changed) {
    check_selected_path(webrtc, shared_from_this(), std::move(changed));
}

Link::Reading Link::read(Clock::time_point now) {
    std::lock_guard lock(mutex);
    estimator.update(now);
    return {estimator.heard(), estimator.estimate_bps(), estimator.ever_cut(), estimator.calm(now)};
}

}  // namespace kx::media
