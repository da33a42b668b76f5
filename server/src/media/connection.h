// One driver's or watcher's connection (see the class).
#pragma once

#include <gst/gst.h>
#ifndef GST_USE_UNSTABLE_API
#define GST_USE_UNSTABLE_API
#endif
#include <gst/webrtc/webrtc.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <string>
#include <vector>

#include "media/channel_gate.h"
#include "media/link/link.h"
#include "media/link/offered_video.h"
#include "media/send_backlog.h"
#include "media/view/encoding_choice.h"
#include "service/media_side.h"
#include "sim/field.h"

namespace kx::media {

class MediaServer;
class FrameTrace;
class ViewPipeline;
struct RtcNetwork;

// One driver's or watcher's connection, from its offer to its teardown: its branch on the
// view's encodings (payloader and webrtcbin), the signals it connects, its data channels, its
// link and the encoding it takes. MediaServer keeps the connections and decides between them;
// each one builds, checks and tears down its own GStreamer parts.
//
// Threads: made on an HTTP thread, which fills in what the offer says; from then on the loop
// thread owns it (every function below, and the fields marked so). Its channel and webrtcbin
// callbacks run on webrtcbin's threads and read only what is atomic or set before the answer;
// the answer is settled from whichever thread gets there first.
class Connection : public std::enable_shared_from_this<Connection> {
public:
    Connection() = default;
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    // What the offer says, set before the loop thread takes it.
    int id = 0;
    int admission_id = 0;  // its place in the connection limits (ConnectionLimits::admit)
    sim::Slot slot = sim::Slot::Red1;
    bool driver = false;  // a watcher's connection never drives
    std::string user;     // who opened it
    std::string offer_sdp;
    OfferedVideo video;  // what the offer gives the video: payload types, extension ids
    std::vector<std::string> public_addresses;  // the answer names these (--public-address)
    std::chrono::steady_clock::time_point created = std::chrono::steady_clock::now();

    // Builds its branch (floating until start()); false when it cannot be made.
    bool make_branch();
    // Drops a branch that never started.
    void drop_branch();
    // Starts the branch in `view`: named for its role, traced, its repair offered, its ICE
    // agent set up, its signals connected to `server`, linked to the view's encodings. False
    // when it cannot be linked.
    bool start(ViewPipeline& view, const RtcNetwork& network, FrameTrace* trace,
               MediaServer* server);
    // Unlinks the branch from `view` (null when the view is gone) and ends it, its channels and
    // webrtcbin; GStreamer calls nothing of it afterwards.
    void tear_down(ViewPipeline* view);

    bool has_branch() const { return bin_ != nullptr; }
    // Whether `object` is part of its branch (a bus message's source, say).
    bool in_branch(GstObject* object) const {
        return bin_ && gst_object_has_as_ancestor(object, GST_OBJECT(bin_));
    }
    GstElement* webrtc() const { return webrtc_; }
    // The view's tee pad that feeds it, which names it to the view (null until linked).
    GstPad* tee_pad() const { return tee_pad_; }

    // A data channel the gate admitted (each of `input` and `events` once); the connection
    // keeps a reference.
    void take_channel(const std::string& name, GstWebRTCDataChannel* channel);
    GstWebRTCDataChannel* events_channel() const { return events_; }
    // Bytes waiting to be sent on the fuller of its two channels.
    guint64 queued_bytes() const;
    // Once its channels came: its link follows the connection's feedback and packets from now
    // on, asking `key_frame` for pictures it lost.
    void attach_link(Link::KeyFrameRequest key_frame);
    // Puts the probe that stamps heard_us on every packet from the browser; false when webrtcbin
    // has no transport yet.
    bool watch_traffic();
    // Asks which transport the selected pair uses and the round trip, logging changes; `sweeps`
    // counts the server's sweeps (a settled watcher is asked every other one).
    void check_path(int sweeps);
    // The payloader's largest packet, in bytes.
    void set_packet_bytes(int bytes);
    int packet_bytes() const { return packet_bytes_; }
    // "Red1 driver", "Blue2 watcher".
    std::string who() const;

    bool formed = false;   // loop thread: its channels arrived
    ChannelGate channels;  // which channels it may open (webrtcbin's thread)
    SendBacklog backlog;   // loop thread: how long its channels stayed full
    // When the browser last sent anything (RTCP feedback flows many times a second while it
    // lives); shared with the pad probe that stamps it.
    std::shared_ptr<std::atomic<std::int64_t>> heard_us =
        std::make_shared<std::atomic<std::int64_t>>(0);
    bool traffic_watched = false;  // loop thread: the probe that stamps heard_us is in place
    gint64 watched_since_us = 0;

    // What the connection's link carries, and all that follows from it (see link/link.h).
    std::shared_ptr<Link> link = std::make_shared<Link>();
    EncodingChoice encoding;  // loop thread

    std::atomic<bool> driving{false};  // the station's current driver connection
    std::atomic<bool> removed{false};
    std::atomic<bool> local_set{false};
    std::atomic<std::uint64_t> echoed{0}, dropped{0};

    // The answer to the offer, given once, from whichever thread settles it first.
    std::promise<OfferResult> answer;
    std::atomic<bool> answered{false};
    void settle(OfferResult r) {
        if (!answered.exchange(true)) answer.set_value(std::move(r));
    }

private:
    GstElement* bin_ = nullptr;
    GstElement* webrtc_ = nullptr;
    GstPad* tee_pad_ = nullptr;
    GstWebRTCDataChannel* input_ = nullptr;
    GstWebRTCDataChannel* events_ = nullptr;
    int path_checks_ = 0;  // of the selected pair's transport
    int packet_bytes_ = limits::kPacketBytes;
};

}  // namespace kx::media
