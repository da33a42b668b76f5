#pragma once

#include <optional>
#include <string>
#include <string_view>

// The host's command handler. Returns the JSON answer of a handled command, or nothing
// when the command is not ours (the shell then rejects the page's call). `args_json` is the
// page's argument object as JSON, empty when none was sent; no command reads it today.
std::optional<std::string> handle_command(std::string_view name, std::string_view args_json);
