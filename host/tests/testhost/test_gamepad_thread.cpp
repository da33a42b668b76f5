// The test build's stand-in for the gamepad poller: it takes its orders from standard input,
// one per line, so a test can make the host emit events into the real page.
//   emit <event> <json>     emits <event> with the JSON payload; answers "emitted <event>"
// Each order answers one line on standard output; unknown orders answer "error: ...".
// Further orders (such as driving SDL virtual pads) slot into kOrders.
#include <iostream>
#include <string>
#include <string_view>

#include "pads/gamepad_thread.h"

namespace {

using Order = std::string (*)(const AppHandle&, std::string_view rest);

std::string emit_order(const AppHandle& app, std::string_view rest) {
    const size_t space = rest.find(' ');
    if (space == std::string_view::npos || space == 0) return "error: usage: emit <event> <json>";
    const std::string event(rest.substr(0, space));
    if (!app.emit(event, std::string(rest.substr(space + 1)))) return "error: not delivered";
    return "emitted " + event;
}

struct NamedOrder {
    std::string_view name;
    Order run;
};
constexpr NamedOrder kOrders[] = {{"emit", emit_order}};

}  // namespace

void gamepad_thread(AppHandle app) {
    std::string line;
    while (std::getline(std::cin, line)) {
        const std::string_view text(line);
        const size_t space = text.find(' ');
        const std::string_view name = text.substr(0, space);
        const std::string_view rest =
            space == std::string_view::npos ? std::string_view() : text.substr(space + 1);
        std::string answer = "error: unknown order " + std::string(name);
        for (const NamedOrder& order : kOrders) {
            if (order.name == name) answer = order.run(app, rest);
        }
        std::cout << answer << std::endl;
    }
}
