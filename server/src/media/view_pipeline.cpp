/*
 * Runs one live video chain in which raw frames are queued, converted and VP8-encoded once, then
 * copied by a tee to each linked connection. A caller takes a buffer with acquire_frame(), fills
 * it and hands it to push_frame(); pad probes time the work on the streaming thread for
 * take_stats(). Key frame requests from the connections and from request_key_frame() share one
 * throttle under key_mutex_, and push_frame() serves those that had to wait. Other methods need a
 * constructor that built the pipeline.
 */
#include "view_pipeline.h"

#include <gst/app/gstappsrc.h>
#include <gst/video/video.h>

#include <cstdio>

namespace kx::media {
namespace {

// GLib's clock counts microseconds, so the result is in nanoseconds but moves in steps of 1000.
std::int64_t now_ns() { return g_get_monotonic_time() * 1000; }

// Key frames come when a connection joins or its browser asks (it lost one it could not repair),
// never on a timer: a key frame is many packets, and on a lossy link the chance that all of them
// arrive is what a timer would keep betting on. They are kept small for the same reason.
constexpr int kKeyFrameMaxDistance = 100000;
// At 1,000,000 bit/s and 30 frames a second an average frame is about 33,300 bits, so a key frame
// may take about 133,000.
constexpr int kMaxIntraPercent = 400;  // of an average frame
constexpr auto kKeyFrameGap = std::chrono::milliseconds(500);
constexpr int kStartBitrate = 1000000;

// The type test is needed because the GStreamer helper also accepts the downstream form of this
// event.
bool is_force_key_unit(GstEvent* event) {
    return event && GST_EVENT_TYPE(event) == GST_EVENT_CUSTOM_UPSTREAM &&
           gst_video_event_is_force_key_unit(event);
}

// Timestamps taken on the pads around videoconvert and vp8enc: both run one frame at a time on
// the appsrc's streaming thread, so "entered" and "left" pair up.
GstPadProbeReturn stamp(GstPad*, GstPadProbeInfo*, gpointer at) {
    static_cast<std::atomic<std::int64_t>*>(at)->store(now_ns());
    return GST_PAD_PROBE_OK;
}

// The pad outlives the reference dropped here because its element owns it. `data` must stay valid
// for as long as buffers can flow.
void probe(GstElement* e, const char* pad, GstPadProbeCallback cb, gpointer data) {
    GstPad* p = gst_element_get_static_pad(e, pad);
    gst_pad_add_probe(p, GST_PAD_PROBE_TYPE_BUFFER, cb, data, nullptr);
    gst_object_unref(p);
}

}  // namespace

ViewPipeline::ViewPipeline(const std::string& name, GMainContext* loop,
                           std::function<void(GstMessage*)> on_bus)
    : on_bus_(std::move(on_bus)), bitrate_(kStartBitrate), key_frames_(kKeyFrameGap) {
    // The formatted text must fit: snprintf cuts a longer one silently, and the pipeline would
    // lose its tail.
    char desc[1024];
    // With two frames waiting, appsrc drops the newly pushed one, so a slow encoder cannot build
    // up delay. The tee tolerates having no branch, which matters because the pipeline starts
    // before any connection is linked. The encoder's three buffer values are milliseconds of data
    // at the target rate.
    std::snprintf(
        desc, sizeof desc,
        "appsrc name=src is-live=true format=time do-timestamp=true max-buffers=2 "
        "leaky-type=upstream "
        "caps=video/x-raw,format=BGRx,width=%d,height=%d,framerate=%d/1 "
        "! videoconvert name=convert dither=none chroma-mode=none ! video/x-raw,format=I420 "
        "! vp8enc name=enc deadline=1 cpu-used=16 static-threshold=100 threads=1 "
        "target-bitrate=%d end-usage=cbr buffer-size=1000 buffer-initial-size=500 "
        "buffer-optimal-size=600 undershoot=95 overshoot=10 max-intra-bitrate=%d "
        "keyframe-max-dist=%d error-resilient=partitions "
        "! tee name=t allow-not-linked=true",
        kWidth, kHeight, kFps, kStartBitrate, kMaxIntraPercent, kKeyFrameMaxDistance);
    GError* err = nullptr;
    pipeline_ = gst_parse_launch(desc, &err);
    // The parser can return a usable pipeline together with an error; that is only logged, and
    // building goes on.
    if (pipeline_ && err) {
        std::fprintf(stderr, "media: the %s view: %s\n", name.c_str(), err->message);
        g_clear_error(&err);
    }
    if (!pipeline_) {
        std::fprintf(stderr, "media: cannot build the %s view: %s\n", name.c_str(),
                     err ? err->message : "unknown error");
        g_clear_error(&err);
        return;
    }
    gst_object_set_name(GST_OBJECT(pipeline_), name.c_str());
    // Lookups by name return owned references: these three are kept until the destructor, while
    // `convert` is released once its probe is in place.
    appsrc_ = gst_bin_get_by_name(GST_BIN(pipeline_), "src");
    encoder_ = gst_bin_get_by_name(GST_BIN(pipeline_), "enc");
    tee_ = gst_bin_get_by_name(GST_BIN(pipeline_), "t");
    GstElement* convert = gst_bin_get_by_name(GST_BIN(pipeline_), "convert");
    probe(convert, "sink", stamp, &t_convert_);
    probe(encoder_, "sink", stamp, &t_encode_);
    probe(
        encoder_, "src",
        [](GstPad*, GstPadProbeInfo* info, gpointer self) {
            auto* v = static_cast<ViewPipeline*>(self);
            GstBuffer* out = GST_PAD_PROBE_INFO_BUFFER(info);
            if (out) v->bytes_ += gst_buffer_get_size(out);
            // A buffer without the delta flag is a key frame. The throttle is told of each one,
            // including those nobody asked for, such as the stream's first.
            if (out && !GST_BUFFER_FLAG_IS_SET(out, GST_BUFFER_FLAG_DELTA_UNIT)) {
                ++v->key_frames_made_;
                std::lock_guard lock(v->key_mutex_);
                v->key_frames_.made(std::chrono::steady_clock::now());
            }
            // With entry to the converter at 1 ms, entry to the encoder at 3 ms and output at 10
            // ms, this adds 2 ms of conversion and 7 ms of encoding.
            const std::int64_t now = now_ns(), te = v->t_encode_.load(), tc = v->t_convert_.load();
            v->encode_ns_ += now - te;
            v->convert_ns_ += te - tc;
            ++v->frames_;
            return GST_PAD_PROBE_OK;
        },
        this);
    gst_object_unref(convert);
    // Every connection's key frame requests pass the tee on their way to the encoder.
    GstPad* tee_sink = gst_element_get_static_pad(tee_, "sink");
    // A request the throttle holds back is dropped here, before it reaches the encoder.
    gst_pad_add_probe(
        tee_sink, GST_PAD_PROBE_TYPE_EVENT_UPSTREAM,
        [](GstPad*, GstPadProbeInfo* info, gpointer self) {
            if (!is_force_key_unit(GST_PAD_PROBE_INFO_EVENT(info))) return GST_PAD_PROBE_OK;
            auto* v = static_cast<ViewPipeline*>(self);
            std::lock_guard lock(v->key_mutex_);
            return v->key_frames_.request(std::chrono::steady_clock::now()) ? GST_PAD_PROBE_OK
                                                                            : GST_PAD_PROBE_DROP;
        },
        this, nullptr);
    gst_object_unref(tee_sink);

    // Frames are drawn straight into pooled buffers: no per-frame allocation of 3.6 MB.
    GstCaps* caps = gst_caps_new_simple("video/x-raw", "format", G_TYPE_STRING, "BGRx", "width",
                                        G_TYPE_INT, kWidth, "height", G_TYPE_INT, kHeight,
                                        "framerate", GST_TYPE_FRACTION, kFps, 1, nullptr);
    pool_ = gst_buffer_pool_new();
    GstStructure* config = gst_buffer_pool_get_config(pool_);
    // BGRx takes four bytes a pixel. The pool starts with 4 buffers, and the maximum of 0 means no
    // limit, so it grows instead of making the caller wait. Setting the configuration hands over
    // `config`, so only the caps are released here, and it must precede activation.
    gst_buffer_pool_config_set_params(config, caps, kWidth * kHeight * 4, 4, 0);
    gst_buffer_pool_set_config(pool_, config);
    gst_buffer_pool_set_active(pool_, TRUE);
    gst_caps_unref(caps);

    GstBus* bus = gst_element_get_bus(pipeline_);
    bus_watch_ = gst_bus_create_watch(bus);
    // A bus watch calls back with three arguments, unlike a plain GSourceFunc, hence the cast
    // through a neutral function type. The callback runs on the thread that iterates `loop`.
    g_source_set_callback(bus_watch_,
                          reinterpret_cast<GSourceFunc>(reinterpret_cast<void (*)()>(
                              +[](GstBus*, GstMessage* msg, gpointer self) -> gboolean {
                                  auto* v = static_cast<ViewPipeline*>(self);
                                  // A branch that joins or changes can alter the latency of the
                                  // whole pipeline, which has to be worked out again and
                                  // distributed.
                                  if (GST_MESSAGE_TYPE(msg) == GST_MESSAGE_LATENCY)
                                      gst_bin_recalculate_latency(GST_BIN(v->pipeline_));
                                  v->on_bus_(msg);
                                  return G_SOURCE_CONTINUE;
                              })),
                          this, nullptr);
    g_source_attach(bus_watch_, loop);
    gst_object_unref(bus);
    // Started last, so the probes, the pool and the bus watch are in place before data flows.
    gst_element_set_state(pipeline_, GST_STATE_PLAYING);
}

ViewPipeline::~ViewPipeline() {
    if (!pipeline_) return;
    // Stopping comes first: it ends the streaming threads, whose probes use this object. The watch
    // goes next, so that on_bus_ is not called during the rest of the teardown.
    gst_element_set_state(pipeline_, GST_STATE_NULL);
    g_source_destroy(bus_watch_);
    g_source_unref(bus_watch_);
    gst_buffer_pool_set_active(pool_, FALSE);
    gst_object_unref(pool_);
    gst_object_unref(appsrc_);
    gst_object_unref(encoder_);
    gst_object_unref(tee_);
    gst_object_unref(pipeline_);
}

// The bin must already be inside pipeline_, since pads can only be linked between elements of the
// same parent. The returned pad carries a reference that the caller gives back through
// unlink_peer(); on failure the requested pad is released and null returned.
GstPad* ViewPipeline::link_peer(GstElement* peer_bin) {
    GstPad* src = gst_element_request_pad_simple(tee_, "src_%u");
    GstPad* sink = gst_element_get_static_pad(peer_bin, "sink");
    const bool linked = sink && gst_pad_link(src, sink) == GST_PAD_LINK_OK;
    if (sink) gst_object_unref(sink);
    if (!linked) {
        gst_element_release_request_pad(tee_, src);
        gst_object_unref(src);
        return nullptr;
    }
    return src;
}

// Consumes the caller's reference, so the pad must not be used afterwards. A pad whose peer is
// already gone is still released from the tee.
void ViewPipeline::unlink_peer(GstPad* tee_pad) {
    if (GstPad* peer = gst_pad_get_peer(tee_pad)) {
        gst_pad_unlink(tee_pad, peer);
        gst_object_unref(peer);
    }
    gst_element_release_request_pad(tee_, tee_pad);
    gst_object_unref(tee_pad);
}

void ViewPipeline::request_key_frame() {
    bool now;
    {
        std::lock_guard lock(key_mutex_);
        now = key_frames_.request(std::chrono::steady_clock::now());
    }
    // Sent after the lock is released, because the encoder's output probe takes the same mutex.
    if (now) force_key_frame();
}

void ViewPipeline::set_bitrate(int bps) {
    // An unchanged rate leaves the encoder's configuration alone.
    if (bps == bitrate_.load()) return;
    bitrate_ = bps;
    g_object_set(encoder_, "target-bitrate", bps, nullptr);
}

// The event enters at the encoder's own source pad, upstream of the tee's probe, so a request the
// throttle has already granted is not put to it again. No running time is given, which means as
// soon as possible.
void ViewPipeline::force_key_frame() {
    GstPad* src = gst_element_get_static_pad(encoder_, "src");
    gst_pad_send_event(src,
                       gst_video_event_new_upstream_force_key_unit(GST_CLOCK_TIME_NONE, TRUE, 0));
    gst_object_unref(src);
}

// The caller owns the buffer and must pass it to push_frame() or unref it. Null means the pool
// gave none, for example because it is inactive.
GstBuffer* ViewPipeline::acquire_frame() {
    GstBuffer* buffer = nullptr;
    if (gst_buffer_pool_acquire_buffer(pool_, &buffer, nullptr) != GST_FLOW_OK) return nullptr;
    return buffer;
}

void ViewPipeline::push_frame(GstBuffer* buffer) {
    // A request that had to wait for the throttle is served with the next frame once due.
    bool due;
    {
        std::lock_guard lock(key_mutex_);
        due = key_frames_.take_due(std::chrono::steady_clock::now());
    }
    if (due) force_key_frame();
    // Takes ownership of the buffer. A forced key frame was requested just before, so it falls on
    // this frame or on one still queued ahead of it.
    gst_app_src_push_buffer(GST_APP_SRC(appsrc_), buffer);
}

// Each counter is read and zeroed in one step, but not all together, so a frame finishing
// meanwhile may be split between two reports. The times are sums: 30 frames with 60,000,000 ns of
// encoding give 60 ms, or 2 ms a frame.
EncodeStats ViewPipeline::take_stats() {
    EncodeStats s;
    s.frames = frames_.exchange(0);
    s.convert_ms = convert_ns_.exchange(0) / 1e6;
    s.encode_ms = encode_ns_.exchange(0) / 1e6;
    s.key_frames = key_frames_made_.exchange(0);
    return s;
}

}  // namespace kx::media
