/*
 * Turns the arguments after the program name into a finished reply, or into nothing when the
 * application should start. It prints nothing itself: the caller writes both texts and exits with
 * the status.
 */
#include "cli/command_line.h"

#include "core/app_config.h"

namespace {

std::string usage() {
    const std::string name(kIdentity.package_name);
    return "Usage: " + name + " [OPTION]\n" + std::string(kIdentity.description) +
           ".\n"
           "\n"
           "Opens the driver-station window. The match server's address and the sign-in are\n"
           "entered in the window and kept between starts.\n"
           "\n"
           "  -h, --help     display this help and exit\n"
           "      --version  output version information and exit\n";
}

}  // namespace

// Like other programs, the first option decides: help or version is printed at once.
std::optional<CommandLineReply> reply_to_command_line(const std::vector<std::string>& args) {
    if (args.empty()) return std::nullopt;
    const std::string name(kIdentity.package_name);
    // Safe only after the empty check above. Later arguments are never looked at, so `--version
    // foo` still prints the version with status 0.
    const std::string& first = args.front();
    if (first == "-h" || first == "--help") return CommandLineReply{0, usage(), ""};
    if (first == "--version") {
        return CommandLineReply{0, name + " " + std::string(kIdentity.version) + "\n", ""};
    }
    // Standard output stays empty here, so a script capturing it gets no error text; `-x` gives
    // status 2 and "kestrix-station: unexpected argument '-x'".
    return CommandLineReply{2, "",
                            name + ": unexpected argument '" + first + "'\nTry '" + name +
                                " --help' for more information.\n"};
}
