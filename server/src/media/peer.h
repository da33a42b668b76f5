// One browser connection: its webrtcbin branch on a view's tee, its channels, and the offer it
// is answering.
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

// Threads: made on an HTTP thread before the loop thread takes it; from then on the loop thread
// owns the fields marked so, the atomics are read from the connection's own threads (its channel
// callbacks), and the answer is settled from whichever thread gets there first.
struct Peer {
    int id = 0;
    int admission_id = 0;  // its place in the connection limits (ConnectionLimits::admit)
    sim::Slot slot = sim::Slot::Red1;
    bool driver = false;  // a watcher's connection never drives
    std::string user;     // who opened it
    std::string offer_sdp;
    OfferedVideo video;  // what the offer gives the video: payload types, extension ids
    std::vector<std::string> public_addresses;  // the answer names these (--public-address)

    GstElement* bin = nullptr;               // loop thread
    GstElement* webrtc = nullptr;            // loop thread
    GstPad* tee_pad = nullptr;               // loop thread
    GstWebRTCDataChannel* input = nullptr;   // loop thread
    GstWebRTCDataChannel* events = nullptr;  // loop thread
    bool formed = false;                     // its channels arrived
    ChannelGate channels;                    // which channels it may open
    SendBacklog backlog;                     // loop thread: how long its channels stayed full
    // When the browser last sent anything (RTCP feedback flows many times a second while it
    // lives); shared with the pad probe that stamps it.
    std::shared_ptr<std::atomic<std::int64_t>> heard_us =
        std::make_shared<std::atomic<std::int64_t>>(0);
    bool traffic_watched = false;  // the probe that stamps heard_us is in place
    gint64 watched_since_us = 0;
    int path_checks = 0;                      // of the selected pair's transport (sweep)
    int packet_bytes = limits::kPacketBytes;  // loop thread: the payloader's largest packet
    std::chrono::steady_clock::time_point created = std::chrono::steady_clock::now();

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
};

}  // namespace kx::media
