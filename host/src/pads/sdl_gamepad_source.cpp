#include "pads/sdl_gamepad_source.h"

#include <SDL.h>

#include <cstdio>
#include <cstdlib>
#include <optional>

#include "pads/sdl_device.h"
#include "pads/user_mappings.h"

namespace {

std::vector<std::string> add_user_mappings() {
    const auto path = user_mappings_path([](const char* name) { return std::getenv(name); });
    if (!path) return {};
    UserMappings mappings = read_user_mappings(*path, SDL_GetPlatform());
    for (const auto& line : mappings.lines) {
        if (SDL_GameControllerAddMapping(line.text.c_str()) < 0) {
            const std::string why = *SDL_GetError() ? SDL_GetError() : "not taken";
            mappings.problems.push_back(path->string() + ":" + std::to_string(line.number) +
                                        ": SDL: " + why);
        }
    }
    return mappings.problems;
}

// The device an event belongs to, for the events of open devices.
std::optional<SDL_JoystickID> device_of(const SDL_Event& e) {
    switch (e.type) {
        case SDL_CONTROLLERDEVICEREMAPPED:
            return e.cdevice.which;
        case SDL_CONTROLLERAXISMOTION:
            return e.caxis.which;
        case SDL_CONTROLLERBUTTONDOWN:
        case SDL_CONTROLLERBUTTONUP:
            return e.cbutton.which;
        case SDL_JOYAXISMOTION:
            return e.jaxis.which;
        case SDL_JOYBUTTONDOWN:
        case SDL_JOYBUTTONUP:
            return e.jbutton.which;
        case SDL_JOYHATMOTION:
            return e.jhat.which;
        default:
            return std::nullopt;
    }
}

// A user who wants another layout for such a pad needs its GUID to write a mapping.
void tell_unmapped(int device_index) {
    char guid[33] = {};
    SDL_JoystickGetGUIDString(SDL_JoystickGetDeviceGUID(device_index), guid, sizeof guid);
    std::fprintf(stderr,
                 "gamepad \"%s\" has no mapping and is read in the generic layout; a mapping for "
                 "it starts with %s\n",
                 system_name_or_unknown(SDL_JoystickNameForIndex(device_index)).c_str(), guid);
}

}  // namespace

SdlGamepadSource::Opened SdlGamepadSource::open() {
    // Keep reading pads while the window is in the background, and leave SIGINT and SIGTERM
    // alone: SDL would otherwise turn them into a quit event that we drain and drop.
    SDL_SetHint(SDL_HINT_JOYSTICK_ALLOW_BACKGROUND_EVENTS, "1");
    SDL_SetHint(SDL_HINT_NO_SIGNAL_HANDLERS, "1");
    if (SDL_Init(SDL_INIT_GAMECONTROLLER) != 0) return {nullptr, SDL_GetError(), {}};
    // Devices present at start arrive as events, so they are opened only once the user's
    // mappings are in.
    std::vector<std::string> problems = add_user_mappings();
    return {std::unique_ptr<SdlGamepadSource>(new SdlGamepadSource()), {}, std::move(problems)};
}

SdlGamepadSource::~SdlGamepadSource() {
    pads_.clear();
    SDL_Quit();
}

void SdlGamepadSource::add(int device_index) {
    const SDL_JoystickID instance = SDL_JoystickGetDeviceInstanceID(device_index);
    if (instance < 0 || pads_.contains(instance)) return;
    // Whether a mapping exists is asked now rather than when SDL queued the event, so the
    // user's mappings count for the devices present at start too.
    bool mapped = SDL_IsGameController(device_index);
    auto device = mapped ? open_sdl_controller(next_id_, device_index) : nullptr;
    if (!device) {
        // A mapping SDL cannot apply still leaves a device we can read by its numbers.
        mapped = false;
        device = open_sdl_joystick(next_id_, device_index);
    }
    if (!device) return;  // not openable: nothing we can list
    if (!mapped) tell_unmapped(device_index);
    ++next_id_;
    pads_.emplace(instance, std::move(device));
}

bool SdlGamepadSource::next_event() {
    SDL_Event e;
    if (!SDL_PollEvent(&e)) return false;
    switch (e.type) {
        // Every joystick-class device, mapped or not; SDL's controller-added event for the
        // same device is a duplicate.
        case SDL_JOYDEVICEADDED:
            add(e.jdevice.which);
            break;
        case SDL_JOYDEVICEREMOVED:
            pads_.erase(e.jdevice.which);
            break;
        default:
            if (const auto instance = device_of(e)) {
                if (const auto it = pads_.find(*instance); it != pads_.end())
                    it->second->on_event(e);
            }
            break;
    }
    return true;
}

std::vector<ConnectedPad> SdlGamepadSource::connected() const {
    std::vector<ConnectedPad> out;
    out.reserve(pads_.size());
    for (const auto& [instance, pad] : pads_) {
        if (pad->attached()) out.push_back({pad->id(), pad.get()});
    }
    return out;
}
