// The candidates the server's answer carries. The page sends no candidates of its own and uses
// no STUN or TURN server, so the answer must name every way the browser can reach the server:
// UDP host candidates first, then TCP passive ones (the browser opens the connection) for
// networks that carry no UDP. Plain C++ over the answer's text.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace kx::media {

// The answer with each media section's candidates rewritten:
// - UDP and TCP passive candidates are kept; TCP active ones (the server would have to reach
//   the browser, which names no candidates) and any other kind are dropped;
// - host candidates of an address family for which `public_addresses` holds addresses are
//   replaced by one candidate per such address, with the same port (the NAT forwards it);
// - duplicates are dropped, and the rest are ordered UDP before TCP, each by its agent's
//   priority, and given priorities in that order with every UDP candidate above every TCP one,
//   so the browser takes UDP whenever it works and TCP only when it does not.
std::string answer_candidates(std::string_view sdp,
                              const std::vector<std::string>& public_addresses);

}  // namespace kx::media
