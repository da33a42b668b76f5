// One station's video: appsrc -> videoconvert -> vp8enc -> tee, shared by every connection that
// shows this view. Built when the first connection joins, torn down when the last one leaves.
// Structure changes happen on the GLib loop thread; push_frame() may be called from any thread.
#pragma once

#include <gst/gst.h>

#include <atomic>
#include <functional>
#include <mutex>
#include <string>

#include "rate/key_frame_throttle.h"

namespace kx::media {

struct EncodeStats {
    std::uint64_t frames = 0;
    double convert_ms = 0;  // summed over `frames`
    double encode_ms = 0;
    std::uint64_t key_frames = 0;
    std::uint64_t bytes = 0;  // encoded
};

class ViewPipeline {
public:
    static constexpr int kWidth = 1280;
    static constexpr int kHeight = 720;
    static constexpr int kFps = 30;

    // `on_bus` gets every bus message of this pipeline on the loop thread.
    ViewPipeline(const std::string& name, GMainContext* loop,
                 std::function<void(GstMessage*)> on_bus);
    ~ViewPipeline();
    ViewPipeline(const ViewPipeline&) = delete;
    ViewPipeline& operator=(const ViewPipeline&) = delete;

    bool ok() const { return pipeline_ != nullptr; }
    GstElement* pipeline() const { return pipeline_; }
    // A new tee branch for a connection; release it with unlink_peer().
    GstPad* link_peer(GstElement* peer_bin);
    void unlink_peer(GstPad* tee_pad);
    // Asks the encoder for a key frame, so a joining connection can start decoding at once.
    // Like the browsers' own requests, it goes through the key frame throttle.
    void request_key_frame();
    // The encoder's rate, bits per second; changes apply from the next frame.
    void set_bitrate(int bps);
    int bitrate() const { return bitrate_; }
    std::uint64_t bytes_encoded() const { return bytes_; }
    // Takes a frame buffer from the pool (blocks only if all are in flight), or null.
    GstBuffer* acquire_frame();
    void push_frame(GstBuffer* buffer);
    EncodeStats take_stats();

private:
    GstElement* pipeline_ = nullptr;
    GstElement* appsrc_ = nullptr;
    GstElement* encoder_ = nullptr;
    GstElement* tee_ = nullptr;
    GstBufferPool* pool_ = nullptr;
    GSource* bus_watch_ = nullptr;
    std::function<void(GstMessage*)> on_bus_;
    std::atomic<int> bitrate_{0};

    // Key frames: requests from every connection (and joins) meet here.
    std::mutex key_mutex_;
    KeyFrameThrottle key_frames_;
    std::atomic<std::uint64_t> key_frames_made_{0};
    std::atomic<std::uint64_t> bytes_{0};
    void force_key_frame();

    std::atomic<std::uint64_t> frames_{0};
    std::atomic<std::int64_t> convert_ns_{0}, encode_ns_{0};
    std::atomic<std::int64_t> t_convert_{0}, t_encode_{0};
};

}  // namespace kx::media
