#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

// A cheap, copyable reference to the running application. Any thread may use it to emit a
// host event to every page listener; the shell carries the event over to its own thread.
class AppHandle {
public:
    // Returns false when the event could not be handed over (the application is gone).
    using EmitFn = std::function<bool(std::string_view event, std::string payload_json)>;

    AppHandle() = default;
    explicit AppHandle(std::shared_ptr<const EmitFn> emit) : emit_(std::move(emit)) {}

    bool emit(std::string_view event, std::string payload_json) const {
        return emit_ && (*emit_)(event, std::move(payload_json));
    }

private:
    std::shared_ptr<const EmitFn> emit_;
};
