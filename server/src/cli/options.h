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
    std::string database;  // empty: kestrix.db beside the accounts file
    double time_scale = 1.0;
    std::string ui_dir;                        // empty: default_ui_dir()
    std::string input_trace;                   // empty: no trace (benchmarks only)
    int max_watchers = 32;                     // watching connections at once, over all stations
    int connections_per_address = 128;         // HTTP connections open at once from one address
    std::vector<std::string> trusted_proxies;  // as given; checked at start (exit 1 when bad)
    // Checked when the media side starts: a malformed value stops the start with status 1.
    std::vector<std::string> public_addresses;  // --public-address ADDR, repeatable
    std::string rtc_ports;                      // --rtc-ports MIN-MAX
};

// `users ACTION ...` (and `add-user`, which is `users add`).
struct UsersOptions {
    enum class Action { List, Add, Remove, Rename, ResetPassword, Import } action = Action::List;
    std::string name;  // the user, or the CSV file of `import`
    std::optional<std::string> display_name;
    bool generate = false;      // reset-password --generate
    std::string passwords_out;  // import --passwords-out FILE
    std::string accounts;
    std::string database;
};

struct CommandLine {
    enum class Mode { Serve, Users, Help, Version } mode = Mode::Serve;
    ServeOptions serve;
    UsersOptions users;
};

// Throws std::invalid_argument with a message for people.
CommandLine parse_command_line(const std::vector<std::string>& args);

// $XDG_DATA_HOME/kestrix/accounts.json, else ~/.local/share/kestrix/accounts.json.
std::string default_accounts_path();

extern const char* const kUsage;

}  // namespace kx
