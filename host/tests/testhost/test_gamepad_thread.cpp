// The test build's gamepad thread: the real poller over SDL, fed by SDL virtual gamepads that a
// test drives through standard input, one order per line, one answer line per order. The
// poller waits for `pads start`, so tests that only emit events see no heartbeats.
//   emit <event> <json>                 emits <event> with the JSON payload; "emitted <event>"
//   pads start                          opens SDL and starts the poller; "started"
//   pad attach <name> [noright] [notriggers] [plain]
//                                       plugs in a virtual pad; "attached <n>" (n counts from 0).
//                                       plain: a joystick that SDL's mapping database does not
//                                       know (axes 0-5, buttons 0-11, hat 0)
//   pad axis <n> <axis> <value>         sets an axis to a raw SDL value (-32768..32767); axes
//                                       by SDL's names: leftx lefty rightx righty
//                                       lefttrigger righttrigger, or by the joystick's number
//   pad button <n> <button> 0|1         releases or presses a button (SDL's names: a b x y back
//                                       guide start leftstick rightstick leftshoulder
//                                       rightshoulder dpup dpdown dpleft dpright, or a number)
//   pad hat <n> <hat> <position>        moves a hat: position 0..15 as SDL's bits (1 up,
//                                       2 right, 4 down, 8 left)
//   pad detach <n>                      unplugs the pad; its number is not given out again
// A plain joystick has numbered controls only. The user's mapping file is read as in the
// product, and its problems are reported on standard error at `pads start`.
//   pads fail <text>                    ends the poller and reports <text> the way a gamepad
//                                       library that cannot be opened is reported
// A pad order answers "<what it did> at <t0> applied <t1>": t0 is when the order arrived (the
// moment the pad "changed"), t1 when it was applied on the gamepads thread, both in nanoseconds
// of CLOCK_MONOTONIC, so a benchmark can compare them with another process's stamps. Every
// failure answers "error: ..." and changes nothing.
#include <time.h>

#include <charconv>
#include <chrono>
#include <cstdint>
#include <future>
#include <iostream>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "pads/gamepad_thread.h"
#include "pads/poll_loop.h"
#include "pads/sdl_gamepad_source.h"
#include "pads/user_mappings.h"
#include "pads/virtual/pads_thread_tasks.h"
#include "pads/virtual/virtual_pad.h"

namespace {

std::int64_t monotonic_ns() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return std::int64_t{ts.tv_sec} * 1'000'000'000 + ts.tv_nsec;
}

std::string_view next_word(std::string_view& text) {
    while (text.starts_with(' ')) text.remove_prefix(1);
    const size_t end = text.find(' ');
    const std::string_view word = text.substr(0, end);
    text = end == std::string_view::npos ? std::string_view() : text.substr(end);
    while (text.starts_with(' ')) text.remove_prefix(1);
    return word;
}

template <class Int>
std::optional<Int> parse_int(std::string_view text) {
    Int value{};
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return value;
}

// What the orders share. The virtual pads are touched only on the gamepads thread (inside
// tasks); the reader thread only posts.
struct Rig {
    AppHandle app;
    PadsThreadTasks tasks;
    std::vector<std::unique_ptr<VirtualPad>> pads;  // gamepads thread; index = pad number
    std::stop_source stop_poller;
    std::mutex failure_mutex;
    std::string failure;               // set before stop_poller is requested
    std::promise<void> start;          // `pads start` lets the gamepads thread open SDL
    std::promise<std::string> opened;  // ... which answers with SDL's error, empty on success
    bool polling = false;              // the poller runs and takes tasks (reader thread only)
    bool ended = false;                // the poller is gone for good (reader thread only)
};

// Runs `change` on the gamepads thread against pad `n` (still plugged in) and answers with
// both time stamps, or with the error text that `change` returns.
template <class Change>
std::string on_pad(Rig& rig, std::string_view n_text, std::string what, Change change) {
    const std::int64_t arrived = monotonic_ns();
    const auto n = parse_int<size_t>(n_text);
    if (!n) return "error: pad number expected, got \"" + std::string(n_text) + "\"";
    if (!rig.polling) return "error: no gamepad source";
    return rig.tasks.call([&]() -> std::string {
        if (*n >= rig.pads.size() || !rig.pads[*n]) return "error: no pad " + std::to_string(*n);
        if (const std::string error = change(rig.pads[*n]); !error.empty()) return error;
        return what + " at " + std::to_string(arrived) + " applied " +
               std::to_string(monotonic_ns());
    });
}

std::string attach(Rig& rig, std::string_view rest) {
    VirtualPadLayout layout;
    // Flags are taken from the end, so a name may hold spaces.
    for (;;) {
        while (rest.ends_with(' ')) rest.remove_suffix(1);
        if (rest.ends_with(" noright")) {
            layout.right_stick = false;
            rest.remove_suffix(8);
        } else if (rest.ends_with(" notriggers")) {
            layout.analogue_triggers = false;
            rest.remove_suffix(11);
        } else if (rest.ends_with(" plain")) {
            layout.plain_joystick = true;
            rest.remove_suffix(6);
        } else {
            break;
        }
    }
    while (rest.starts_with(' ')) rest.remove_prefix(1);
    if (rest.empty()) return "error: usage: pad attach <name> [noright] [notriggers] [plain]";
    if (!rig.polling) return "error: no gamepad source";
    layout.name = std::string(rest);
    return rig.tasks.call([&]() -> std::string {
        try {
            rig.pads.push_back(std::make_unique<VirtualPad>(layout));
        } catch (const std::exception& e) {
            return std::string("error: ") + e.what();
        }
        return "attached " + std::to_string(rig.pads.size() - 1);
    });
}

std::string pad_order(Rig& rig, std::string_view rest) {
    const std::string_view verb = next_word(rest);
    if (verb == "attach") return attach(rig, rest);
    const std::string_view n = next_word(rest);
    if (verb == "detach") {
        return on_pad(rig, n, "detached " + std::string(n), [](std::unique_ptr<VirtualPad>& p) {
            p.reset();
            return std::string();
        });
    }
    const std::string_view control = next_word(rest);
    const std::string_view value_text = next_word(rest);
    const std::string said = std::string(verb) + " " + std::string(n) + " " + std::string(control) +
                             " " + std::string(value_text);
    const auto number = parse_int<int>(control);
    if (verb == "axis") {
        const SDL_GameControllerAxis axis =
            SDL_GameControllerGetAxisFromString(std::string(control).c_str());
        if (!number && axis == SDL_CONTROLLER_AXIS_INVALID)
            return "error: unknown axis \"" + std::string(control) + "\"";
        const auto value = parse_int<std::int16_t>(value_text);
        if (!value) return "error: axis value -32768..32767 expected";
        return on_pad(rig, n, said, [&](std::unique_ptr<VirtualPad>& p) -> std::string {
            if (number) return p->set_axis_number(*number, *value) ? "" : "error: no such axis";
            if (p->plain_joystick()) return "error: a plain joystick's axes go by number";
            p->set_axis(axis, *value);
            return "";
        });
    }
    if (verb == "button") {
        const SDL_GameControllerButton button =
            SDL_GameControllerGetButtonFromString(std::string(control).c_str());
        if (!number && button == SDL_CONTROLLER_BUTTON_INVALID)
            return "error: unknown button \"" + std::string(control) + "\"";
        if (value_text != "0" && value_text != "1") return "error: button state 0 or 1 expected";
        const bool down = value_text == "1";
        return on_pad(rig, n, said, [&](std::unique_ptr<VirtualPad>& p) -> std::string {
            if (number) return p->set_button_number(*number, down) ? "" : "error: no such button";
            if (p->plain_joystick()) return "error: a plain joystick's buttons go by number";
            p->set_button(button, down);
            return "";
        });
    }
    if (verb == "hat") {
        const auto position = parse_int<std::uint8_t>(value_text);
        if (!number || !position || *position > 15)
            return "error: usage: pad hat <n> <hat number> <position 0..15>";
        return on_pad(rig, n, said, [&](std::unique_ptr<VirtualPad>& p) -> std::string {
            return p->set_hat(*number, *position) ? "" : "error: no such hat";
        });
    }
    return "error: usage: pad attach|axis|button|hat|detach ...";
}

std::string pads_order(Rig& rig, std::string_view rest) {
    const std::string_view verb = next_word(rest);
    if (verb == "start") {
        if (rig.polling || rig.ended) return "error: already started";
        rig.start.set_value();
        const std::string error = rig.opened.get_future().get();
        if (!error.empty()) {
            rig.ended = true;
            return "error: " + error;
        }
        rig.polling = true;
        return "started";
    }
    if (verb != "fail" || rest.empty()) return "error: usage: pads start | pads fail <text>";
    if (!rig.polling) return "error: no gamepad source";
    {
        std::lock_guard lock(rig.failure_mutex);
        rig.failure = std::string(rest);
    }
    rig.polling = false;
    rig.ended = true;
    rig.stop_poller.request_stop();
    return "failing";
}

std::string emit_order(Rig& rig, std::string_view rest) {
    const size_t space = rest.find(' ');
    if (space == std::string_view::npos || space == 0) return "error: usage: emit <event> <json>";
    const std::string event(rest.substr(0, space));
    if (!rig.app.emit(event, std::string(rest.substr(space + 1)))) return "error: not delivered";
    return "emitted " + event;
}

using Order = std::string (*)(Rig&, std::string_view rest);
struct NamedOrder {
    std::string_view name;
    Order run;
};
constexpr NamedOrder kOrders[] = {{"emit", emit_order}, {"pad", pad_order}, {"pads", pads_order}};

void read_orders(const std::shared_ptr<Rig>& rig) {
    std::string line;
    while (std::getline(std::cin, line)) {
        std::string_view text(line);
        const std::string_view name = next_word(text);
        std::string answer = "error: unknown order " + std::string(name);
        for (const NamedOrder& order : kOrders) {
            if (order.name == name) answer = order.run(*rig, text);
        }
        std::cout << answer << std::endl;
    }
}

}  // namespace

void gamepad_thread(AppHandle app, std::stop_token stop) {
    auto rig = std::make_shared<Rig>();
    rig->app = app;
    auto start = rig->start.get_future();
    std::thread([rig] { read_orders(rig); }).detach();
    // The host may end before the test orders the start.
    while (start.wait_for(std::chrono::milliseconds(50)) != std::future_status::ready)
        if (stop.stop_requested()) return;
    start.get();
    std::stop_callback host_ends(stop, [rig] { rig->stop_poller.request_stop(); });
    auto opened = SdlGamepadSource::open();
    if (!opened.source) {
        report_open_failure(app, opened.error);
        rig->opened.set_value(opened.error.empty() ? "cannot open" : opened.error);
        return;
    }
    report_mapping_problems(opened.mapping_problems);
    rig->opened.set_value("");

    poll_loop(
        app, *opened.source, [&] { rig->tasks.run_pending(); }, rig->stop_poller.get_token());
    if (stop.stop_requested()) return;
    // The poller has ended on a `pads fail` order: unplug everything, close the library, and
    // report the way the real thread does when the library cannot be opened.
    rig->tasks.run_pending();
    rig->pads.clear();
    opened.source.reset();
    std::string failure;
    {
        std::lock_guard lock(rig->failure_mutex);
        failure = rig->failure;
    }
    report_open_failure(app, failure);
}
