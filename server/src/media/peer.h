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
#include "service/game_hooks.h"
#include "sim/field.h"

namespace kx::media {

struct Peer {
    int id = 0;
    int ticket = 0;  // its place in the connection limits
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
    bool up = false;                         // its channels arrived: the connection formed
    ChannelGate channels;                    // which channels it may open
    SendBacklog backlog;                     // loop thread: how long its channels stayed full
    // When the browser last sent anything (RTCP feedback flows many times a second while it
    // lives); shared with the pad probe that stamps it.
    std::shared_ptr<std::atomic<std::int64_t>> heard_us =
        std::make_shared<std::atomic<std::int64_t>>(0);
    bool listening = false;  // the probe is in place
    gint64 listening_since_us = 0;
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

    // The answer, given once.
    std::promise<OfferResult> answer;
    std::atomic<bool> settled{false};
    void settle(OfferResult r) {
        if (!settled.exchange(true)) answer.set_value(std::move(r));
    }
};

}  // namespace kx::media
