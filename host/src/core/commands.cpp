/*
 * Answers a page command by name, wrapping the version in quotes as JSON.
 */
#include "core/commands.h"

#include "core/app_config.h"

std::optional<std::string> handle_command(std::string_view name, std::string_view /*args_json*/) {
    if (name == "app_version") return "\"" + std::string(kIdentity.version) + "\"";
    return std::nullopt;
}
