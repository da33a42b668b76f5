// The four stations and who holds them. Not thread-safe: MatchService serialises access.
#pragma once

#include <optional>
#include <string>

#include "core/lobby_types.h"

namespace kx {

class Lobby {
public:
    Lobby();

    // Takes station `index` for `user`, releasing the user's previous station and clearing its
    // ready mark. Taking the station one already holds changes nothing. Returns the holder's
    // display name when someone else holds it.
    std::optional<std::string> take(const std::string& user, const std::string& display_name,
                                    std::size_t index);
    void leave(const std::string& user);
    // False when the user holds no station.
    bool set_ready(const std::string& user, bool ready);
    std::optional<std::size_t> slot_of(const std::string& user) const;

    const LobbySnapshot& snapshot() const { return slots_; }

private:
    LobbySnapshot slots_;
};

}  // namespace kx
