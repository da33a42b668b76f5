#include "media/view/view_pipeline.h"

#include <gst/app/gstappsrc.h>
#include <gst/video/video.h>

#include <cstdio>
#include <utility>

#include "media/link/link_limits.h"
#include "render/i420.h"

namespace kx::media {
namespace {

std::int64_t now_ns() { return g_get_monotonic_time() * 1000; }

// Key frames come when a connection joins or its browser asks (it lost one it could not repair),
// never on a timer: a key frame is many packets, and on a lossy link the chance that all of them
// arrive is what a timer would keep betting on. They are kept small for the same reason.
constexpr int kKeyFrameMaxDistance = 100000;
constexpr int kMaxIntraPercent = 400;  // of an average frame

// Rate control that keeps close to the target over about a second, so the rate follows the link.
// No static threshold at full effort: a skipped block sends nothing, and an encoder that leaves
// its rate unused on a still scene no longer shows what a link carries (see encoder_effort.h).
#define KX_VP8_SETTINGS                                                                  \
    "deadline=1 cpu-used=16 static-threshold=0 threads=1 end-usage=cbr buffer-size=500 " \
    "buffer-initial-size=300 buffer-optimal-size=400 undershoot=95 overshoot=10 "        \
    "error-resilient=partitions "

// Saving effort, a block is skipped where it differs from its prediction by a squared error
// under 500 over its 16 x 16 pixels: about 1.4 levels a pixel, below what the eye sees. On a
// recorded match that takes 30 % off the encoder's instructions and the picture settles at
// 46-47 dB, half a decibel below full effort, with no trace of a moved robot left behind.
constexpr int kSavingStaticThreshold = 500;

// A frame the encoder has not started on yet is replaced by a newer one, never queued behind it.
#define KX_APPSRC_SETTINGS \
    "is-live=true format=time do-timestamp=true max-buffers=1 leaky-type=downstream "

bool is_force_key_unit(GstEvent* event) {
    return event && GST_EVENT_TYPE(event) == GST_EVENT_CUSTOM_UPSTREAM &&
           gst_video_event_is_force_key_unit(event);
}

// Timestamps taken on the pads around vp8enc: it runs one frame at a time on the appsrc's
// streaming thread, so "entered" and "left" pair up.
GstPadProbeReturn stamp(GstPad*, GstPadProbeInfo*, gpointer at) {
    static_cast<std::atomic<std::int64_t>*>(at)->store(now_ns());
    return GST_PAD_PROBE_OK;
}

void probe(GstElement* e, const char* pad, GstPadProbeCallback cb, gpointer data) {
    GstPad* p = gst_element_get_static_pad(e, pad);
    gst_pad_add_probe(p, GST_PAD_PROBE_TYPE_BUFFER, cb, data, nullptr);
    gst_object_unref(p);
}

GstElement* child(GstElement* bin, const char* name) {
    return gst_bin_get_by_name(GST_BIN(bin), name);
}

GstBufferPool* frame_pool(GstVideoInfo& info, int width, int height) {
    gst_video_info_set_format(&info, GST_VIDEO_FORMAT_I420, width, height);
    GstCaps* caps = gst_video_info_to_caps(&info);
    GstBufferPool* pool = gst_buffer_pool_new();
    GstStructure* config = gst_buffer_pool_get_config(pool);
    gst_buffer_pool_config_set_params(config, caps, GST_VIDEO_INFO_SIZE(&info), 4, 0);
    gst_buffer_pool_set_config(pool, config);
    gst_buffer_pool_set_active(pool, TRUE);
    gst_caps_unref(caps);
    return pool;
}

void free_pool(GstBufferPool* pool) {
    gst_buffer_pool_set_active(pool, FALSE);
    gst_object_unref(pool);
}

// A pooled buffer mapped for writing its three planes; unmapped when it goes.
class MappedFrame {
public:
    MappedFrame(GstBufferPool* pool, GstVideoInfo* info) {
        if (gst_buffer_pool_acquire_buffer(pool, &buffer_, nullptr) != GST_FLOW_OK) return;
        if (!gst_video_frame_map(&frame_, info, buffer_, GST_MAP_WRITE)) {
            gst_buffer_unref(buffer_);
            buffer_ = nullptr;
        }
    }
    ~MappedFrame() {
        if (!buffer_) return;
        gst_video_frame_unmap(&frame_);
        gst_buffer_unref(buffer_);
    }
    MappedFrame(const MappedFrame&) = delete;
    MappedFrame& operator=(const MappedFrame&) = delete;

    bool ok() const { return buffer_ != nullptr; }
    render::I420Planes planes() {
        auto plane = [this](int i) {
            return static_cast<unsigned char*>(GST_VIDEO_FRAME_PLANE_DATA(&frame_, i));
        };
        return {plane(0), GST_VIDEO_FRAME_PLANE_STRIDE(&frame_, 0),
                plane(1), GST_VIDEO_FRAME_PLANE_STRIDE(&frame_, 1),
                plane(2), GST_VIDEO_FRAME_PLANE_STRIDE(&frame_, 2)};
    }
    // Unmaps and hands the buffer over.
    GstBuffer* release() {
        gst_video_frame_unmap(&frame_);
        return std::exchange(buffer_, nullptr);
    }

private:
    GstBuffer* buffer_ = nullptr;
    GstVideoFrame frame_;
};

void set_valve(GstElement* bin, const char* name, bool open) {
    if (GstElement* v = child(bin, name)) {
        g_object_set(v, "drop", open ? FALSE : TRUE, nullptr);
        gst_object_unref(v);
    }
}

}  // namespace

// Stream-status messages come from the streaming thread that starts or ends, so this runs in
// it. Every thread of a driver's branch carries its packets; the view's own two (those of
// mainsrc and lowsrc, which feed the encoders) do the heavy work and stay as they are. A
// watcher's threads stay at normal priority too: at real-time priority an audience's packets
// would take the CPU the encoders need, and the drivers' pictures with it. Threads come from a
// pool and move on to other tasks, so each one's priority is set again each time.
GstBusSyncReply ViewPipeline::on_stream_status(GstBus*, GstMessage* msg, gpointer self) {
    if (GST_MESSAGE_TYPE(msg) != GST_MESSAGE_STREAM_STATUS) return GST_BUS_PASS;
    auto* v = static_cast<ViewPipeline*>(self);
    GstStreamStatusType type;
    GstElement* owner = nullptr;
    gst_message_parse_stream_status(msg, &type, &owner);
    if (type == GST_STREAM_STATUS_TYPE_ENTER && v->in_driver_branch(owner))
        v->packet_threads_.enroll_this_thread();
    else if (type == GST_STREAM_STATUS_TYPE_ENTER || type == GST_STREAM_STATUS_TYPE_LEAVE)
        v->packet_threads_.leave_this_thread();
    return GST_BUS_PASS;
}

bool ViewPipeline::in_driver_branch(GstElement* owner) const {
    // The branch is the pipeline's child that holds the element; it is named for its role.
    GstObject* branch = owner ? GST_OBJECT(owner) : nullptr;
    while (branch && GST_OBJECT_PARENT(branch) &&
           GST_OBJECT_PARENT(branch) != GST_OBJECT(pipeline_))
        branch = GST_OBJECT_PARENT(branch);
    if (!branch || GST_OBJECT_PARENT(branch) != GST_OBJECT(pipeline_)) return false;
    const char* name = GST_OBJECT_NAME(branch);
    return name && g_str_has_prefix(name, kDriverBranch);
}

ViewPipeline::ViewPipeline(const std::string& name, GMainContext* loop,
                           std::function<void(GstMessage*)> on_bus, RealtimeThreads& packet_threads,
                           std::function<void(GstBuffer*)> on_push)
    : on_bus_(std::move(on_bus)), packet_threads_(packet_threads), on_push_(std::move(on_push)) {
    char desc[2048];
    std::snprintf(desc, sizeof desc,
                  "appsrc name=mainsrc " KX_APPSRC_SETTINGS
                  "caps=video/x-raw,format=I420,width=%d,height=%d,framerate=%d/1 "
                  "! vp8enc name=enc " KX_VP8_SETTINGS
                  "target-bitrate=%d max-intra-bitrate=%d keyframe-max-dist=%d "
                  "! tee name=t allow-not-linked=true "
                  "appsrc name=lowsrc " KX_APPSRC_SETTINGS
                  "caps=video/x-raw,format=I420,width=%d,height=%d,framerate=%d/1 "
                  "! vp8enc name=lowenc " KX_VP8_SETTINGS
                  "target-bitrate=%d max-intra-bitrate=%d keyframe-max-dist=%d "
                  "! tee name=tlow allow-not-linked=true",
                  kWidth, kHeight, kFps, limits::kMainStartBps, kMaxIntraPercent,
                  kKeyFrameMaxDistance, kLowWidth, kLowHeight, kFps, limits::kLowStartBps,
                  kMaxIntraPercent, kKeyFrameMaxDistance);
    GError* err = nullptr;
    pipeline_ = gst_parse_launch(desc, &err);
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
    appsrc_ = child(pipeline_, "mainsrc");
    low_appsrc_ = child(pipeline_, "lowsrc");
    Encoder& main = enc(Encoding::Main);
    main.encoder = child(pipeline_, "enc");
    main.tee = child(pipeline_, "t");
    main.bitrate = limits::kMainStartBps;
    Encoder& low = enc(Encoding::Low);
    low.encoder = child(pipeline_, "lowenc");
    low.tee = child(pipeline_, "tlow");
    low.bitrate = limits::kLowStartBps;
    watch_encoder(main);
    watch_encoder(low);

    probe(main.encoder, "sink", stamp, &t_encode_);
    probe(
        main.encoder, "src",
        [](GstPad*, GstPadProbeInfo*, gpointer self) {
            auto* v = static_cast<ViewPipeline*>(self);
            v->encode_ns_ += now_ns() - v->t_encode_.load();
            return GST_PAD_PROBE_OK;
        },
        this);

    // Frames are converted and scaled straight into pooled buffers: no per-frame allocation.
    pool_ = frame_pool(frame_info_, kWidth, kHeight);
    low_pool_ = frame_pool(low_info_, kLowWidth, kLowHeight);

    GstBus* bus = gst_element_get_bus(pipeline_);
    gst_bus_set_sync_handler(bus, on_stream_status, this, nullptr);
    bus_watch_ = gst_bus_create_watch(bus);
    g_source_set_callback(bus_watch_,
                          reinterpret_cast<GSourceFunc>(reinterpret_cast<void (*)()>(
                              +[](GstBus*, GstMessage* msg, gpointer self) -> gboolean {
                                  auto* v = static_cast<ViewPipeline*>(self);
                                  if (GST_MESSAGE_TYPE(msg) == GST_MESSAGE_LATENCY)
                                      gst_bin_recalculate_latency(GST_BIN(v->pipeline_));
                                  v->on_bus_(msg);
                                  return G_SOURCE_CONTINUE;
                              })),
                          this, nullptr);
    g_source_attach(bus_watch_, loop);
    gst_object_unref(bus);
    gst_element_set_state(pipeline_, GST_STATE_PLAYING);
}

// Counts the encoder's frames and key frames, and puts the key frame throttle between it and
// every connection's requests (which pass its tee on their way up).
void ViewPipeline::watch_encoder(Encoder& e) {
    probe(
        e.encoder, "src",
        [](GstPad*, GstPadProbeInfo* info, gpointer data) {
            auto& e = *static_cast<Encoder*>(data);
            GstBuffer* out = GST_PAD_PROBE_INFO_BUFFER(info);
            ++e.frames;
            if (out && !GST_BUFFER_FLAG_IS_SET(out, GST_BUFFER_FLAG_DELTA_UNIT)) {
                ++e.key_frames_made;
                std::lock_guard lock(e.key_mutex);
                e.key_frames.made(std::chrono::steady_clock::now());
            }
            return GST_PAD_PROBE_OK;
        },
        &e);
    GstPad* tee_sink = gst_element_get_static_pad(e.tee, "sink");
    gst_pad_add_probe(
        tee_sink, GST_PAD_PROBE_TYPE_EVENT_UPSTREAM,
        [](GstPad*, GstPadProbeInfo* info, gpointer data) {
            if (!is_force_key_unit(GST_PAD_PROBE_INFO_EVENT(info))) return GST_PAD_PROBE_OK;
            auto& e = *static_cast<Encoder*>(data);
            std::lock_guard lock(e.key_mutex);
            return e.key_frames.request(std::chrono::steady_clock::now()) ? GST_PAD_PROBE_OK
                                                                          : GST_PAD_PROBE_DROP;
        },
        &e, nullptr);
    gst_object_unref(tee_sink);
}

ViewPipeline::~ViewPipeline() {
    if (!pipeline_) return;
    gst_element_set_state(pipeline_, GST_STATE_NULL);
    GstBus* bus = gst_element_get_bus(pipeline_);
    gst_bus_set_sync_handler(bus, nullptr, nullptr, nullptr);
    gst_object_unref(bus);
    g_source_destroy(bus_watch_);
    g_source_unref(bus_watch_);
    free_pool(pool_);
    free_pool(low_pool_);
    gst_object_unref(appsrc_);
    gst_object_unref(low_appsrc_);
    for (Encoder& e : encoders_) {
        gst_object_unref(e.encoder);
        gst_object_unref(e.tee);
    }
    gst_object_unref(pipeline_);
}

namespace {

GstPad* link_tee(GstElement* tee, GstElement* bin, const char* pad) {
    GstPad* sink = gst_element_get_static_pad(bin, pad);
    if (!sink) return nullptr;
    GstPad* src = gst_element_request_pad_simple(tee, "src_%u");
    const bool linked = gst_pad_link(src, sink) == GST_PAD_LINK_OK;
    gst_object_unref(sink);
    if (!linked) {
        gst_element_release_request_pad(tee, src);
        gst_object_unref(src);
        return nullptr;
    }
    return src;
}

void unlink_tee(GstElement* tee, GstPad* tee_pad) {
    if (GstPad* peer = gst_pad_get_peer(tee_pad)) {
        gst_pad_unlink(tee_pad, peer);
        gst_object_unref(peer);
    }
    gst_element_release_request_pad(tee, tee_pad);
    gst_object_unref(tee_pad);
}

}  // namespace

GstPad* ViewPipeline::link_peer(GstElement* peer_bin) {
    GstPad* src = link_tee(enc(Encoding::Main).tee, peer_bin, kMainInput);
    if (!src) return nullptr;
    LowLink& link = links_[src];
    link.bin = GST_ELEMENT(gst_object_ref(peer_bin));
    link.tee_pad = link_tee(enc(Encoding::Low).tee, peer_bin, kLowInput);
    ++main_users_;
    feed_taken_encoders();
    return src;
}

void ViewPipeline::unlink_peer(GstPad* tee_pad) {
    const auto it = links_.find(tee_pad);
    if (it != links_.end()) {
        set_encoding(tee_pad, Encoding::Main);
        if (it->second.tee_pad) unlink_tee(enc(Encoding::Low).tee, it->second.tee_pad);
        gst_object_unref(it->second.bin);
        links_.erase(it);
        --main_users_;
        feed_taken_encoders();
    }
    unlink_tee(enc(Encoding::Main).tee, tee_pad);
}

void ViewPipeline::set_encoding(GstPad* tee_pad, Encoding e) {
    const auto it = links_.find(tee_pad);
    if (it == links_.end() || it->second.encoding == e) return;
    if (e == Encoding::Low && !it->second.tee_pad) return;  // a branch without the low input
    LowLink& link = it->second;
    link.encoding = e;
    low_users_ += e == Encoding::Low ? 1 : -1;
    main_users_ += e == Encoding::Main ? 1 : -1;
    feed_taken_encoders();
    set_valve(link.bin, kMainValve, e == Encoding::Main);
    set_valve(link.bin, kLowValve, e == Encoding::Low);
    request_key_frame(e);
}

// Each encoder is fed only while a connection gets its frames: when every link has moved down to
// the low encoding (a busy receiver reads as a slow link too), the main one stops costing CPU,
// and no frame is scaled down until a connection takes the low one.
void ViewPipeline::feed_taken_encoders() {
    main_open_ = main_users_ > 0;
    low_open_ = low_users_ > 0;
}

void ViewPipeline::request_key_frame(Encoding which) {
    Encoder& e = enc(which);
    bool now;
    {
        std::lock_guard lock(e.key_mutex);
        now = e.key_frames.request(std::chrono::steady_clock::now());
    }
    if (now) force_key_frame(e);
}

void ViewPipeline::set_bitrate(Encoding which, int bps) {
    Encoder& e = enc(which);
    if (bps == e.bitrate.load()) return;
    e.bitrate = bps;
    g_object_set(e.encoder, "target-bitrate", bps, nullptr);
}

void ViewPipeline::force_key_frame(Encoder& e) {
    GstPad* src = gst_element_get_static_pad(e.encoder, "src");
    gst_pad_send_event(src,
                       gst_video_event_new_upstream_force_key_unit(GST_CLOCK_TIME_NONE, TRUE, 0));
    gst_object_unref(src);
}

void ViewPipeline::push_frame(const unsigned char* bgrx, int stride) {
    const bool main = main_open_, low = low_open_;
    if (!main && !low) return;
    const std::int64_t started = now_ns();
    MappedFrame frame(pool_, &frame_info_);
    if (!frame.ok() || !render::to_i420(bgrx, stride, kWidth, kHeight, frame.planes())) return;
    // The low encoding's picture is scaled here rather than by an element in its branch: libyuv's
    // 2:1 box filter costs a fraction of a generic scaler, and only while a connection takes it.
    GstBuffer* small = nullptr;
    if (low) {
        MappedFrame scaled(low_pool_, &low_info_);
        if (scaled.ok() && render::scale_i420(frame.planes(), kWidth, kHeight, scaled.planes(),
                                              kLowWidth, kLowHeight))
            small = scaled.release();
    }
    convert_ns_ += now_ns() - started;
    ++converted_;
    // A request that had to wait for the throttle is served with the next frame once due.
    for (Encoder& e : encoders_) {
        bool due;
        {
            std::lock_guard lock(e.key_mutex);
            due = e.key_frames.take_due(std::chrono::steady_clock::now());
        }
        if (due) force_key_frame(e);
    }
    if (small) {
        ++enc(Encoding::Low).handed;
        gst_app_src_push_buffer(GST_APP_SRC(low_appsrc_), small);
    }
    if (!main) return;
    GstBuffer* buffer = frame.release();
    if (on_push_) on_push_(buffer);
    ++enc(Encoding::Main).handed;
    gst_app_src_push_buffer(GST_APP_SRC(appsrc_), buffer);
}

EncoderCounts ViewPipeline::counts(Encoding e) const {
    return {enc(e).handed, enc(e).frames, e == Encoding::Main ? main_open_ : low_open_};
}

void ViewPipeline::save_effort(bool saving) {
    for (Encoder& e : encoders_)
        if (e.encoder)
            g_object_set(e.encoder, "static-threshold", saving ? kSavingStaticThreshold : 0,
                         nullptr);
}

EncodeStats ViewPipeline::take_stats() {
    EncodeStats s;
    // Both encoders' frames are counted once, by watch_encoder(); the stats take what is new.
    auto taken = [this](Encoding e) {
        const std::uint64_t frames = enc(e).frames;
        std::uint64_t& before = frames_reported_[e == Encoding::Low];
        return frames - std::exchange(before, frames);
    };
    s.frames = taken(Encoding::Main);
    s.converted = converted_.exchange(0);
    s.convert_ms = convert_ns_.exchange(0) / 1e6;
    s.encode_ms = encode_ns_.exchange(0) / 1e6;
    s.key_frames = enc(Encoding::Main).key_frames_made.exchange(0);
    s.low_frames = taken(Encoding::Low);
    return s;
}

}  // namespace kx::media
