#pragma once

// The desktop shell seam: window, web view, application origin and page bridge. This header
// is plain C++ so that the start-up code stays free of the toolkit.

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "core/app_context.h"
#include "core/app_handle.h"

// The running application as the setup step sees it.
class ShellApp {
public:
    virtual ~ShellApp() = default;
    virtual AppHandle handle() const = 0;
    // Sets the title of the window whose web view carries `label`; false if there is none.
    virtual bool set_window_title(std::string_view label, std::string_view title) = 0;
};

// Returns an error text, or nothing on success.
using SetupStep = std::function<std::optional<std::string>(ShellApp&)>;
// Returns the JSON answer of a handled command, or nothing when not handled.
using CommandHandler =
    std::function<std::optional<std::string>(std::string_view name, std::string_view args_json)>;

struct ShellResult {
    int exit_status = 0;
    std::optional<std::string> error;  // set when the application could not be built or run
};

// Called when the toolkit itself gives up (no display, for instance); must not return.
using FatalHandler = void (*)(const std::string& description);

// Builds the application from `context`, calls `setup` once the window exists, the event loop
// runs and the page has loaded (at the latest a few seconds after start), and runs the loop
// until the application quits.
ShellResult run_shell(const AppContext& context, CommandHandler handler, SetupStep setup,
                      FatalHandler fatal);
