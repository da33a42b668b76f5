/*
 * Reads a pad through SDL's game-controller layer and keeps a filtered copy of its state. Opening
 * a controller loads its names, layout and current values; after that, events update the copy
 * through the same axis and button handlers, and a remapping loads everything again. The queries
 * answer from the copy, except for the attached test, which asks SDL. Triggers take a path of
 * their own, because a mapping may feed them from an axis, a button or a hat.
 */
#include <SDL.h>

#include <array>
#include <optional>
#include <string>

#include "pads/pad_filters.h"
#include "pads/sdl_device.h"

namespace {

// SDL's game-controller range: sticks -32768..32767 (Y grows downward), triggers 0..32767.
constexpr std::int32_t kStickMin = SDL_JOYSTICK_AXIS_MIN;
constexpr std::int32_t kStickMax = SDL_JOYSTICK_AXIS_MAX;
constexpr std::int32_t kTriggerMin = 0;
constexpr std::int32_t kTriggerMax = SDL_JOYSTICK_AXIS_MAX;

// Gives nothing for the two triggers, which SDL reports as axes; callers must deal with those
// before asking here.
std::optional<SDL_GameControllerButton> sdl_button(PadButton button) {
    switch (button) {
        // SDL names its face buttons by position: A bottom, B right, X left, Y top.
        case PadButton::South:
            return SDL_CONTROLLER_BUTTON_A;
        case PadButton::East:
            return SDL_CONTROLLER_BUTTON_B;
        case PadButton::West:
            return SDL_CONTROLLER_BUTTON_X;
        case PadButton::North:
            return SDL_CONTROLLER_BUTTON_Y;
        case PadButton::LeftBumper:
            return SDL_CONTROLLER_BUTTON_LEFTSHOULDER;
        case PadButton::RightBumper:
            return SDL_CONTROLLER_BUTTON_RIGHTSHOULDER;
        case PadButton::Select:
            return SDL_CONTROLLER_BUTTON_BACK;
        case PadButton::Start:
            return SDL_CONTROLLER_BUTTON_START;
        case PadButton::Mode:
            return SDL_CONTROLLER_BUTTON_GUIDE;
        case PadButton::LeftThumb:
            return SDL_CONTROLLER_BUTTON_LEFTSTICK;
        case PadButton::RightThumb:
            return SDL_CONTROLLER_BUTTON_RIGHTSTICK;
        // The mapping database already turns hat and axis D-pads into these four buttons.
        case PadButton::DPadUp:
            return SDL_CONTROLLER_BUTTON_DPAD_UP;
        case PadButton::DPadDown:
            return SDL_CONTROLLER_BUTTON_DPAD_DOWN;
        case PadButton::DPadLeft:
            return SDL_CONTROLLER_BUTTON_DPAD_LEFT;
        case PadButton::DPadRight:
            return SDL_CONTROLLER_BUTTON_DPAD_RIGHT;
        default:
            return std::nullopt;
    }
}

// How the mapping feeds a trigger: a real axis (analogue), a button, or nothing.
enum class TriggerKind { Absent, Analogue, Digital };

// One trigger, whose value and pressed state depend on what feeds it. Call bind before set,
// because set passes a reading to the analogue filter only when the kind is already Analogue.
class Trigger {
public:
    void bind(SDL_GameController* gc, SDL_GameControllerAxis axis) {
        switch (SDL_GameControllerGetBindForAxis(gc, axis).bindType) {
            case SDL_CONTROLLER_BINDTYPE_AXIS:
                kind_ = TriggerKind::Analogue;
                break;
            // A button or hat has no travel to measure, so only an on/off state is used.
            case SDL_CONTROLLER_BINDTYPE_BUTTON:
            case SDL_CONTROLLER_BINDTYPE_HAT:
                kind_ = TriggerKind::Digital;
                break;
            default:
                kind_ = TriggerKind::Absent;
                break;
        }
    }
    void set(std::int32_t raw) {
        // Reading 16384 scales to about 0.5, which the filter's dead zone then turns into about
        // 0.44.
        if (kind_ == TriggerKind::Analogue)
            analogue_.set(normalise_button(raw, kTriggerMin, kTriggerMax));
        // Updated for every kind but read only for a digital trigger, where anything above 0
        // counts as down.
        digital_ = raw > 0;
    }
    std::optional<float> value() const {
        switch (kind_) {
            case TriggerKind::Analogue:
                return analogue_.value();
            case TriggerKind::Digital:
                return digital_ ? 1.0f : 0.0f;
            default:
                // An absent trigger gives nothing, which sets it apart from one that is present
                // and at rest at 0.
                return std::nullopt;
        }
    }
    bool pressed() const {
        // An analogue trigger is pressed from 0.75 and released at 0.65, so at 0.7 it keeps the
        // state it had. An absent trigger is never pressed.
        return kind_ == TriggerKind::Analogue ? analogue_.pressed()
                                              : kind_ == TriggerKind::Digital && digital_;
    }

private:
    TriggerKind kind_ = TriggerKind::Absent;
    AnalogueButtonFilter analogue_;
    bool digital_ = false;
};

// One open controller and its filtered state. Only events change the state, so a view read
// between two drains is consistent.
class SdlController final : public SdlDevice {
public:
    // Takes ownership of `gc`, which must be open. Loading at once means that a control already
    // held when the pad is opened shows up without waiting for an event.
    SdlController(std::uint64_t id, SDL_GameController* gc) : SdlDevice(id), gc_(gc) { reload(); }
    ~SdlController() override { SDL_GameControllerClose(gc_); }
    // A copy would close the same SDL handle a second time.
    SdlController(const SdlController&) = delete;
    SdlController& operator=(const SdlController&) = delete;

    bool attached() const override { return SDL_GameControllerGetAttached(gc_) == SDL_TRUE; }

    // The event's device id is not compared here, so the caller must pass on only the events of
    // this controller.
    void on_event(const SDL_Event& e) override {
        switch (e.type) {
            case SDL_CONTROLLERDEVICEREMAPPED:
                // A new mapping can add, drop or move controls, so the layout and values stored
                // under the old one no longer hold.
                reload();
                break;
            case SDL_CONTROLLERAXISMOTION:
                on_axis(static_cast<SDL_GameControllerAxis>(e.caxis.axis), e.caxis.value);
                break;
            case SDL_CONTROLLERBUTTONDOWN:
            case SDL_CONTROLLERBUTTONUP:
                on_button(static_cast<SDL_GameControllerButton>(e.cbutton.button),
                          e.cbutton.state == SDL_PRESSED);
                break;
            default:
                break;
        }
    }

    bool is_pressed(PadButton button) const override {
        // The triggers must be tested first: sdl_button has no entry for them, so further down
        // they would read as never pressed.
        if (button == PadButton::LeftTrigger) return left_trigger_.pressed();
        if (button == PadButton::RightTrigger) return right_trigger_.pressed();
        const auto b = sdl_button(button);
        return b && down_[*b];
    }

    std::optional<float> axis_value(PadAxis axis) const override {
        switch (axis) {
            case PadAxis::LeftStickX:
                return has_left_ ? std::optional(left_.x()) : std::nullopt;
            case PadAxis::LeftStickY:
                return has_left_ ? std::optional(left_.y()) : std::nullopt;
            case PadAxis::RightStickX:
                return has_right_ ? std::optional(right_.x()) : std::nullopt;
            case PadAxis::RightStickY:
                return has_right_ ? std::optional(right_.y()) : std::nullopt;
            // SDL's mapping layer presents trigger axes as triggers, never as Z axes.
            default:
                return std::nullopt;
        }
    }

    std::optional<float> button_value(PadButton button) const override {
        if (button == PadButton::LeftTrigger) return left_trigger_.value();
        if (button == PadButton::RightTrigger) return right_trigger_.value();
        const auto b = sdl_button(button);
        // A button the mapping lacks gives nothing and one that is up gives 0. is_pressed is false
        // for both.
        if (!b || !has_button_[*b]) return std::nullopt;
        return down_[*b] ? 1.0f : 0.0f;
    }

    std::optional<std::string> mapping_name() const override { return mapping_name_; }
    std::string system_name() const override { return system_name_; }

private:
    // Names, layout and current values; on opening and whenever the mapping changes.
    void reload() {
        const char* mapped = SDL_GameControllerName(gc_);
        // The name can be null, and building a std::string from a null pointer is undefined, so
        // null becomes an empty optional.
        mapping_name_ = mapped ? std::optional<std::string>(mapped) : std::nullopt;
        system_name_ = system_name_or_unknown(SDL_JoystickName(SDL_GameControllerGetJoystick(gc_)));
        // One mapped axis is enough for the stick to count as present, and both of its values are
        // then reported.
        has_left_ = SDL_GameControllerHasAxis(gc_, SDL_CONTROLLER_AXIS_LEFTX) ||
                    SDL_GameControllerHasAxis(gc_, SDL_CONTROLLER_AXIS_LEFTY);
        has_right_ = SDL_GameControllerHasAxis(gc_, SDL_CONTROLLER_AXIS_RIGHTX) ||
                     SDL_GameControllerHasAxis(gc_, SDL_CONTROLLER_AXIS_RIGHTY);
        // Both triggers are bound before the axes are read below. In the other order, the first
        // load would find the kind still Absent and skip the analogue filter, so a trigger held at
        // opening would read 0 until its next event.
        left_trigger_.bind(gc_, SDL_CONTROLLER_AXIS_TRIGGERLEFT);
        right_trigger_.bind(gc_, SDL_CONTROLLER_AXIS_TRIGGERRIGHT);
        for (int a = 0; a < SDL_CONTROLLER_AXIS_MAX; ++a) {
            const auto axis = static_cast<SDL_GameControllerAxis>(a);
            // Current values take the same route as events, so they are scaled, flipped and
            // filtered alike.
            on_axis(axis, SDL_GameControllerGetAxis(gc_, axis));
        }
        for (int b = 0; b < SDL_CONTROLLER_BUTTON_MAX; ++b) {
            const auto button = static_cast<SDL_GameControllerButton>(b);
            has_button_[b] = SDL_GameControllerHasButton(gc_, button) == SDL_TRUE;
            on_button(button, SDL_GameControllerGetButton(gc_, button) != 0);
        }
    }

    void on_axis(SDL_GameControllerAxis axis, std::int32_t raw) {
        // SDL's Y axes grow downward; ours grow upward.
        switch (axis) {
            case SDL_CONTROLLER_AXIS_LEFTX:
                left_.set_x(normalise_axis(raw, kStickMin, kStickMax));
                break;
            case SDL_CONTROLLER_AXIS_LEFTY:
                // Fully up is raw -32768, which scales to about -1 and is flipped to about +1.
                left_.set_y(up_positive(normalise_axis(raw, kStickMin, kStickMax)));
                break;
            case SDL_CONTROLLER_AXIS_RIGHTX:
                right_.set_x(normalise_axis(raw, kStickMin, kStickMax));
                break;
            case SDL_CONTROLLER_AXIS_RIGHTY:
                right_.set_y(up_positive(normalise_axis(raw, kStickMin, kStickMax)));
                break;
            case SDL_CONTROLLER_AXIS_TRIGGERLEFT:
                // Passed on unscaled: the trigger does its own scaling from 0..32767, and a
                // digital one needs only to know whether the reading is above 0.
                left_trigger_.set(raw);
                break;
            case SDL_CONTROLLER_AXIS_TRIGGERRIGHT:
                right_trigger_.set(raw);
                break;
            default:
                break;
        }
    }

    void on_button(SDL_GameControllerButton button, bool down) {
        // SDL's invalid button is -1, and it or a number past the end would index outside the
        // array.
        if (button >= 0 && button < SDL_CONTROLLER_BUTTON_MAX) down_[button] = down;
    }

    // Owned: open for the whole life of the object and closed by the destructor.
    SDL_GameController* gc_;
    std::optional<std::string> mapping_name_;
    std::string system_name_;
    bool has_left_ = false, has_right_ = false;
    StickFilter left_, right_;
    Trigger left_trigger_, right_trigger_;
    // Both arrays are indexed by SDL's button number, so a PadButton must go through sdl_button
    // first.
    std::array<bool, SDL_CONTROLLER_BUTTON_MAX> down_{};
    std::array<bool, SDL_CONTROLLER_BUTTON_MAX> has_button_{};
};

}  // namespace

// `device_index` is a position in SDL's current device list, which can shift as devices come and
// go, so it is used only to open the pad; `id` is what the object keeps.
std::unique_ptr<SdlDevice> open_sdl_controller(std::uint64_t id, int device_index) {
    SDL_GameController* gc = SDL_GameControllerOpen(device_index);
    // When opening fails there is no handle to close, and the caller must check for null.
    if (!gc) return nullptr;
    return std::make_unique<SdlController>(id, gc);
}
