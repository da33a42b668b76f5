// The command line of kestrix-server.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace kx {

struct ServeOptions {
    std::string host = "127.0.0.1";
    int port = 8040;
    std::string accounts;  // empty: default_accounts_path()
    double time_scale = 1.0;
    std::string ui_dir;                        // empty: default_ui_dir()
    std::string input_trace;                   // empty: no trace (benchmarks only)
    int max_watchers = 32;                     // watching connections at once, over all stations
    int connections_per_address = 128;         // HTTP connections open at once from one address
    std::vector<std::string> trusted_proxies;  // as given; checked at start (exit 1 when bad)
};

struct AddUserOptions {
    std::string name;
    std::optional<std::string> display_name;
    std::string accounts;
};

struct CommandLine {
    enum class Mode { Serve, AddUser, Help, Version } mode = Mode::Serve;
    ServeOptions serve;
    AddUserOptions add_user;
};

// Throws std::invalid_argument with a message for people.
CommandLine parse_command_line(const std::vector<std::string>& args);

// $XDG_DATA_HOME/kestrix/accounts.json, else ~/.local/share/kestrix/accounts.json.
std::string default_accounts_path();

extern const char* const kUsage;

}  // namespace kx
