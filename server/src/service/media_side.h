// The seam between the HTTP/lobby/timeline side of the server and the media side (WebRTC,
// simulation, station views, demo robots), which lives in src/media, src/sim and src/render.
//
// main.cpp makes the media side with make_media_side() (in kx_media) and attaches it to
// the MatchService; kx_media links kx_server_core to get this header and the core types.
//
// Threads: offer() runs on an HTTP worker thread and may block (a few seconds at most: ICE
// gathering). connected(), scores(), holders_changed() and signed_out() run on HTTP worker
// threads, the ticker thread or the session watch (sessions ended elsewhere) and must be quick
// (signed_out() waits until the connections are gone, a few milliseconds). on_event(),
// demo_started() and demo_stopped() run on the server's single ticker thread, in the order the
// changes were made. None is called while the server holds its own locks, so a hook may call back
// into GameContext from any of these.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "core/lobby_types.h"
#include "core/timeline.h"

namespace kx {

// A parsed POST /api/offer. The HTTP layer has already checked the token, the fields and, for a
// driver, that the user holds a station.
struct OfferRequest {
    std::string user;  // account name of the signed-in user
    std::string slot;  // the driver's held station, or the watched one when spectate is true
    bool spectate = false;
    std::string sdp;  // the browser's offer, as sent
};

// status 200 with `sdp` set, or an HTTP failure status with a person-readable `error`.
struct OfferResult {
    int status = 200;
    std::string sdp;
    std::string error;
    int retry_after_s = 0;  // sent as Retry-After when above 0
};

struct Scores {
    int red = 0;
    int blue = 0;
};

struct MatchStatus {
    Phase phase = Phase::Lobby;
    Millis time_left = 0;  // match-time ms left in the current period
    bool demo = false;     // the scripted demo match is running
};

// What the media side may read from the server core. Thread-safe.
class GameContext {
public:
    virtual ~GameContext() = default;
    virtual LobbySnapshot lobby() const = 0;
    virtual MatchStatus match() const = 0;
    // The user holds at least one valid token.
    virtual bool signed_in(const std::string& user) const = 0;
};

// What the server core asks of the media side.
class MediaSide {
public:
    virtual ~MediaSide() = default;

    virtual OfferResult offer(const OfferRequest& request) = 0;
    // Stations whose driver connection is connected, in any order.
    virtual std::vector<std::string> connected() = 0;
    virtual Scores scores() = 0;
    // The demo flag changed: POST /api/demo, /api/demo/stop, a reset, or the demo match settled.
    // The demo match's timeline cues arrive through on_event like any other match.
    virtual void demo_started() = 0;
    virtual void demo_stopped() = 0;
    // Someone left or lost a station: a driver connection whose user no longer holds its
    // station stops driving and ends.
    virtual void holders_changed() = 0;
    // The user's last token was revoked: every connection of theirs ends.
    virtual void signed_out(const std::string& user) = 0;
    // A cue of the match timeline; event.phase is the phase from then on.
    virtual void on_event(const TimelineEvent& event) = 0;
};

struct MediaOptions {
    std::string input_trace;  // file recording every input packet received; empty: none
    int max_watchers = 0;     // --max-watchers, default in cli/options.h; 0: no watching
    // As given on the command line, checked when the media side starts (see rtc_network.h).
    std::vector<std::string> public_addresses;  // --public-address, repeatable
    std::string rtc_ports;                      // --rtc-ports MIN-MAX; empty: any port
};

// Defined in src/media/media_side.cpp. Throws std::runtime_error when it cannot start.
std::unique_ptr<MediaSide> make_media_side(GameContext& context, const MediaOptions& options);

}  // namespace kx
