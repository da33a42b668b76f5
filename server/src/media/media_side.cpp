// The media side as the server core sees it (media_side.h).
#include "service/media_side.h"

#include <algorithm>
#include <memory>
#include <stdexcept>

#include "game/event_messages.h"
#include "game/game_loop.h"
#include "media/media_server.h"
#include "media/rtc_network.h"

namespace kx {
namespace {

// Threads: see media_side.h for who calls; the game loop's thread starts once the media server
// it talks to exists, and stops before that goes.
class MediaSideImpl final : public MediaSide {
public:
    MediaSideImpl(GameContext& context, std::unique_ptr<game::InputTrace> trace,
                  media::ConnectionCaps caps, media::RtcNetwork network)
        : trace_(std::move(trace)),
          game_(
              {[this](sim::Alliance a, sim::DazizaCounts c, const std::string& notice) {
                   server_.send_to_alliance(a, game::state_message(c, notice));
               },
               [this](const std::string& text) { server_.send_to_all(game::notice_message(text)); },
               [this](sim::Slot s) { server_.draw_soon(s, true); }},
              trace_.get()),
          server_(game_, context, trace_.get(), caps, std::move(network)) {
        game_.start();
    }
    ~MediaSideImpl() override {
        // The game loop calls into the media server: it stops before that goes.
        game_.stop();
    }
    OfferResult offer(const OfferRequest& request) override { return server_.offer(request); }
    std::vector<std::string> connected() override { return server_.connected(); }
    Scores scores() override {
        const auto s = game_.scores();
        return {s[0], s[1]};
    }
    void demo_started() override { game_.set_demo(true); }
    void demo_stopped() override { game_.set_demo(false); }
    void holders_changed() override { server_.holders_changed(); }
    void signed_out(const std::string& user) override { server_.end_connections_of(user); }
    void on_event(const TimelineEvent& event) override {
        game_.apply_cue(event.cue);
        server_.send_to_all(game::cue_message(event.cue));
    }

private:
    const std::unique_ptr<game::InputTrace> trace_;  // null without --input-trace
    game::GameLoop game_;
    media::MediaServer server_;
};

}  // namespace

std::unique_ptr<MediaSide> make_media_side(GameContext& context, const MediaOptions& options) {
    // Opened first, so a trace that cannot be written stops the start before anything runs.
    // The network settings are checked first: a malformed one stops the start with its reason.
    media::RtcNetwork network;
    try {
        for (const std::string& a : options.public_addresses)
            network.public_addresses.push_back(media::parse_public_address(a));
        if (!options.rtc_ports.empty()) network.ports = media::parse_port_range(options.rtc_ports);
    } catch (const std::invalid_argument& e) {
        throw std::runtime_error(e.what());
    }
    std::unique_ptr<game::InputTrace> trace;
    if (!options.input_trace.empty()) trace = game::InputTrace::open(options.input_trace);
    media::ConnectionCaps caps;
    caps.watchers = static_cast<std::size_t>(std::max(0, options.max_watchers));
    return std::make_unique<MediaSideImpl>(context, std::move(trace), caps, std::move(network));
}

}  // namespace kx
