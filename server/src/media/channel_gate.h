// Which data channels a connection takes. The page opens exactly two, `input` and `events`, once
// each; every channel the server accepts costs it threads of its own (a sending and a receiving
// one in webrtcbin), so anything else is closed at once, and a connection that keeps opening
// channels is ended. Thread-safe: channels arrive on the connection's SCTP thread.
#pragma once

#include <mutex>
#include <string_view>

namespace kx::media {

class ChannelGate {
public:
    // Refused channels a connection may open; the one after these ends it.
    static constexpr int kRefusedLimit = 4;

    enum class Verdict {
        Take,    // `input` or `events`, the first of its name
        Refuse,  // close this channel, keep the connection
        End,     // too many refused channels: end the connection
    };

    Verdict admit(std::string_view label);

private:
    std::mutex mutex_;
    bool input_ = false;
    bool events_ = false;
    int refused_ = 0;
};

}  // namespace kx::media
