// One station's video: appsrc (I420) -> vp8enc -> tee, shared by every connection that
// shows this view, and beside it a low-rate encoding at a quarter of the size, fed by an appsrc
// of its own, for connections whose link cannot carry the main one. Each encoding runs only while a
// connection gets it. Built when the first connection joins, torn down when the last one leaves.
#pragma once

#include <gst/gst.h>
#include <gst/video/video.h>

#include <array>
#include <atomic>
#include <functional>
#include <map>
#include <mutex>
#include <string>

#include "media/link/link_limits.h"
#include "media/view/encoding_choice.h"
#include "media/view/key_frame_throttle.h"
#include "process/realtime_threads.h"
#include "render/frame_size.h"

namespace kx::media {

struct EncodeStats {
    std::uint64_t frames = 0;     // of the main encoding
    std::uint64_t converted = 0;  // frames drawn and converted, whichever encoding takes them
    double convert_ms = 0;        // summed over `converted`
    double encode_ms = 0;         // summed over `frames`
    std::uint64_t key_frames = 0;
    std::uint64_t low_frames = 0;  // of the low-rate encoding
};

// An encoder's frames since its view was built: handed to it and finished by it (the rest were
// replaced by newer ones before it got to them), and whether it is fed now.
struct EncoderCounts {
    std::uint64_t handed = 0;
    std::uint64_t finished = 0;
    bool running = false;
};

// Threads: made, changed (link_peer, set_encoding, set_bitrate, save_effort, take_stats) and torn
// down on the loop thread; push_frame() on the frame thread; request_key_frame() and counts()
// from any thread. The encoders' counters are atomic and the key frame throttles have a mutex.
class ViewPipeline {
public:
    static constexpr int kWidth = render::kFrameWidth;  // the renderer's frames
    static constexpr int kHeight = render::kFrameHeight;
    static constexpr int kFps = 30;
    static constexpr int kLowWidth = 640;
    static constexpr int kLowHeight = 360;
    // A driver connection's branch is named with this prefix: its threads carry the packets a
    // driver feels and run at real-time priority.
    static constexpr const char* kDriverBranch = "driver-";

    // `on_bus` gets every bus message of this pipeline on the loop thread. The streaming
    // threads of the connections' branches are enrolled in `packet_threads` as they start.
    // `on_push`, when given, is called with every converted frame just before it enters the
    // pipeline (tracing), on the frame thread.
    ViewPipeline(const std::string& name, GMainContext* loop,
                 std::function<void(GstMessage*)> on_bus, RealtimeThreads& packet_threads,
                 std::function<void(GstBuffer*)> on_push = {});
    ~ViewPipeline();
    ViewPipeline(const ViewPipeline&) = delete;
    ViewPipeline& operator=(const ViewPipeline&) = delete;

    bool ok() const { return pipeline_ != nullptr; }
    GstElement* pipeline() const { return pipeline_; }
    // What a connection's branch offers the view (see connection_branch.h): a sink pad for each
    // encoding, each behind a valve of that name that lets the encoding through or not.
    static constexpr const char* kMainInput = "sink";
    static constexpr const char* kLowInput = "low";
    static constexpr const char* kMainValve = "main";
    static constexpr const char* kLowValve = "low";
    // Links a connection's branch: its main input to the main encoding and, where it has one, its
    // low input to the low-rate one. Returns the main tee pad, which names the connection from
    // then on; release it with unlink_peer().
    GstPad* link_peer(GstElement* peer_bin);
    void unlink_peer(GstPad* tee_pad);
    // Which encoding the connection gets; a move asks the encoding it joins for a key frame.
    void set_encoding(GstPad* tee_pad, Encoding e);
    // Asks the encoder for a key frame, so a joining connection can start decoding at once.
    // Like the browsers' own requests, it goes through the encoding's key frame throttle.
    void request_key_frame(Encoding e = Encoding::Main);
    // An encoder's rate, bits per second; changes apply from the next frame.
    void set_bitrate(Encoding e, int bps);
    int bitrate(Encoding e = Encoding::Main) const { return enc(e).bitrate; }
    int low_users() const { return low_users_; }
    // Converts a drawn kWidth x kHeight BGRx frame into a pooled buffer (the pool grows while all
    // of its buffers are in flight, so this never waits for one), scales it down when the low
    // encoding is taken, and sends it to the encoders that connections take.
    void push_frame(const unsigned char* bgrx, int stride);
    EncodeStats take_stats();
    EncoderCounts counts(Encoding e) const;
    // Whether both encoders skip the blocks that barely changed (see encoder_effort.h).
    void save_effort(bool saving);
    GstElement* encoder() const { return enc(Encoding::Main).encoder; }

private:
    static GstBusSyncReply on_stream_status(GstBus*, GstMessage* msg, gpointer self);
    bool in_driver_branch(GstElement* owner) const;
    struct Encoder {
        GstElement* encoder = nullptr;
        GstElement* tee = nullptr;
        std::atomic<int> bitrate{0};
        std::mutex key_mutex;  // requests come from every connection's RTCP thread
        KeyFrameThrottle key_frames{limits::kKeyFrameGap};
        std::atomic<std::uint64_t> key_frames_made{0};
        std::atomic<std::uint64_t> handed{0}, frames{0};  // never reset: see counts()
    };
    struct LowLink {
        GstPad* tee_pad = nullptr;
        GstElement* bin = nullptr;
        Encoding encoding = Encoding::Main;
    };
    Encoder& enc(Encoding e) { return encoders_[e == Encoding::Low]; }
    const Encoder& enc(Encoding e) const { return encoders_[e == Encoding::Low]; }
    void force_key_frame(Encoder& e);
    void watch_encoder(Encoder& e);
    void feed_taken_encoders();

    GstElement* pipeline_ = nullptr;
    GstElement* appsrc_ = nullptr;
    GstElement* low_appsrc_ = nullptr;
    std::array<Encoder, 2> encoders_;
    std::map<GstPad*, LowLink> links_;                      // loop thread
    int main_users_ = 0, low_users_ = 0;                    // links on each encoding
    std::atomic<bool> main_open_{false}, low_open_{false};  // whether frames go to each encoder
    GstBufferPool* pool_ = nullptr;
    GstBufferPool* low_pool_ = nullptr;
    GstVideoInfo frame_info_, low_info_;
    GSource* bus_watch_ = nullptr;
    std::function<void(GstMessage*)> on_bus_;
    RealtimeThreads& packet_threads_;
    const std::function<void(GstBuffer*)> on_push_;

    std::atomic<std::uint64_t> converted_{0};
    std::array<std::uint64_t, 2> frames_reported_{};  // each encoder's frames, by take_stats()
    std::atomic<std::int64_t> convert_ns_{0}, encode_ns_{0};
    std::atomic<std::int64_t> t_encode_{0};
};

}  // namespace kx::media
