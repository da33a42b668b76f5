#pragma once

#include <optional>
#include <string>
#include <vector>

// The host takes no settings from its command line; it only answers --help and --version
// before any window is made, the way desktop programs do.
struct CommandLineReply {
    int status;       // exit status
    std::string out;  // for standard output
    std::string err;  // for standard error
};

// Nothing when there are no arguments (start the application); otherwise what to print and
// the status to exit with.
std::optional<CommandLineReply> reply_to_command_line(const std::vector<std::string>& args);
