// What a browser's offer gives the connection's video: the payload types and header extension
// ids the packets must carry. Read from the offer once, before it is answered.
#pragma once

#include <optional>

namespace kx::media {

struct FecTypes {
    int red = 0;     // the payload type for RED
    int ulpfec = 0;  // ... and for ULPFEC inside it
};

struct OfferedVideo {
    int video_pt = 96;            // VP8
    int twcc_id = 0;              // the transport-wide sequence number extension; 0 when absent
    int delay_id = 0;             // the playout-delay extension; 0 when absent
    std::optional<FecTypes> fec;  // ULPFEC inside RED, when the offer lists both
};

}  // namespace kx::media
