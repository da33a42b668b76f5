/*
 * Turns the argument list into a CommandLine: the first word picks the users commands or, by
 * default, serving, and one loop then reads the options that fit that mode. Numbers and the listen
 * address are parsed and range-checked here, while proxies, public addresses and the RTC port
 * range are stored as given. After the loop the users commands are checked for what they need, and
 * empty paths get their defaults, the accounts path before the database derived from it. Bad input
 * leaves as std::invalid_argument, and help or version returns at once without those last steps.
 */
#include "cli/options.h"

#include <charconv>
#include <cstdlib>
#include <stdexcept>

#include "store/open_store.h"

namespace kx {

const char* const kUsage =
    "usage: kestrix-server [--listen HOST:PORT] [--database FILE|URL] [--accounts FILE]\n"
    "                     [--time-scale N] [--ui DIR]\n"
    "                     [--max-watchers N] [--input-trace FILE]\n"
    "                     [--max-connections-per-address N] [--trusted-proxy ADDR[/PREFIX]]...\n"
    "                     [--public-address ADDR]... [--rtc-ports MIN-MAX]\n"
    "       kestrix-server users list\n"
    "       kestrix-server users add NAME [--display-name TEXT]\n"
    "       kestrix-server users remove NAME\n"
    "       kestrix-server users rename NAME --display-name TEXT\n"
    "       kestrix-server users reset-password NAME [--generate]\n"
    "       kestrix-server users import FILE [--passwords-out FILE]\n"
    "       kestrix-server add-user NAME [--display-name TEXT]     (as users add)\n"
    "       kestrix-server --help | --version\n"
    "\n"
    "  --listen HOST:PORT  address to serve on (default 127.0.0.1:8040; a LAN needs 0.0.0.0:8040)\n"
    "  --database FILE|URL the account store: a SQLite file (default kestrix.db beside the\n"
    "                      accounts file), or postgresql://USER@HOST[:PORT]/DB for a database\n"
    "                      shared by several servers\n"
    "  --accounts FILE     the accounts file of earlier versions, imported into the store once\n"
    "                      (default $XDG_DATA_HOME/kestrix/accounts.json)\n"
    "  --time-scale N      run the match clock N times faster (tests, quick demos)\n"
    "  --ui DIR            directory holding index.html, app.js and style.css (default: the\n"
    "                      installed ../share/kestrix/ui beside the executable, else the\n"
    "                      source tree's ui/)\n"
    "  --max-watchers N    watching connections at once over all stations (default 32; 0: none)\n"
    "  --input-trace FILE  record every input packet received, with its monotonic receipt time\n"
    "                      and where each video frame was on its way out (latency measurements)\n"
    "  --max-connections-per-address N\n"
    "                      HTTP connections open at once from one client address, IPv6 by /64\n"
    "                      (default 128; a class behind one NAT address shares it)\n"
    "  --trusted-proxy ADDR[/PREFIX]\n"
    "                      a reverse proxy (or network of them) whose X-Forwarded-For names\n"
    "                      the client; repeatable, IPv4 or IPv6\n"
    "  --public-address ADDR\n"
    "                      the IPv4 or IPv6 address browsers reach this machine at, when it sits\n"
    "                      behind one-to-one NAT (a cloud machine): video connections name it\n"
    "                      instead of the local address, with the same ports; repeatable\n"
    "  --rtc-ports MIN-MAX UDP and TCP ports for all video connections (default: any free port);\n"
    "                      each connection takes one port, so the range caps the connections\n"
    "  -h, --help          show this help and exit\n"
    "  --version           show the version and exit\n"
    "\n"
    "The users commands take --database and --accounts too, and change the store at once, also\n"
    "while servers use it. add and reset-password read the password from the terminal, or one\n"
    "line from standard input; reset-password --generate prints a new random one instead.\n"
    "import reads a CSV of name,display name and gives each new user a random password,\n"
    "printed once, or written to --passwords-out FILE (a new file, mode 0600).\n";

namespace {

// Splits at the last colon, because an IPv6 host has colons of its own: "[::1]:8040" gives the
// host "[::1]" and the port text "8040". A missing colon or an empty host, as in ":8040", is
// refused. The output is written only after both parts have passed.
void parse_listen(const std::string& text, ServeOptions& out) {
    const auto colon = text.rfind(':');
    if (colon == std::string::npos || colon == 0) {
        throw std::invalid_argument("--listen needs HOST:PORT, for example 127.0.0.1:8040");
    }
    std::string host = text.substr(0, colon);
    // The brackets only separate an IPv6 address from its port, so "[::1]" is stored as "::1". The
    // size test leaves a bare "[]" as it is instead of making an empty host.
    if (host.size() > 2 && host.front() == '[' && host.back() == ']')
        host = host.substr(1, host.size() - 2);
    int port = -1;
    const std::string port_text = text.substr(colon + 1);
    const auto [end, ec] =
        std::from_chars(port_text.data(), port_text.data() + port_text.size(), port);
    // from_chars stops at the first character that does not fit, so the end must be compared as
    // well: "80x" parses as 80 but stops short and is refused. Empty text and numbers too large
    // for an int are reported through ec. Port 0 passes.
    if (ec != std::errc() || end != port_text.data() + port_text.size() || port < 0 ||
        port > 65535) {
        throw std::invalid_argument("--listen has an invalid port: " + port_text);
    }
    out.host = host;
    out.port = port;
}

// Accepts what strtod accepts, so "2.5" and "1e3" both work. The end pointer tells apart no number
// at all (it stays at the start) and trailing text (it does not reach the terminator).
double parse_scale(const std::string& text) {
    char* end = nullptr;
    const double v = std::strtod(text.c_str(), &end);
    // Written as !(v > 0) and not v <= 0, because a comparison with NaN is false: "nan" is refused
    // here. "inf" fails the upper limit.
    if (end == text.c_str() || *end != '\0' || !(v > 0) || v > 10'000) {
        throw std::invalid_argument("--time-scale needs a number above 0 (and at most 10000)");
    }
    return v;
}

// Zero is a valid answer and turns watching off, so the lower bound differs from that of the
// connection limit below.
int parse_max_watchers(const std::string& text) {
    int v = -1;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
    if (ec != std::errc() || end != text.data() + text.size() || v < 0 || v > 1000) {
        throw std::invalid_argument("--max-watchers needs a whole number from 0 to 1000");
    }
    return v;
}

// Starts at 1, unlike the watcher limit: "0" is refused with the same message as "abc" or
// "100001".
int parse_connections_per_address(const std::string& text) {
    int v = -1;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
    if (ec != std::errc() || end != text.data() + text.size() || v < 1 || v > 100'000) {
        throw std::invalid_argument(
            "--max-connections-per-address needs a whole number from 1 to 100000");
    }
    return v;
}

}  // namespace

namespace {

using Action = UsersOptions::Action;

// The match is exact and case-sensitive, so "List" is refused. A new action needs a row here, a
// case in run_users and its line in the usage text.
Action parse_action(const std::string& word) {
    static const std::pair<const char*, Action> kActions[] = {
        {"list", Action::List},
        {"add", Action::Add},
        {"remove", Action::Remove},
        {"rename", Action::Rename},
        {"reset-password", Action::ResetPassword},
        {"import", Action::Import}};
    for (const auto& [name, action] : kActions)
        if (word == name) return action;
    throw std::invalid_argument(
        "users needs one of list, add, remove, rename, reset-password, "
        "import; not \"" +
        word + "\"");
}

// Runs after all arguments are read, since options and the name may come in either order, as in
// "users rename --display-name Ann ann".
void check_users(const UsersOptions& u) {
    // For import the name field holds the path of the CSV file, hence the two messages.
    if (u.action != Action::List && u.name.empty()) {
        throw std::invalid_argument(u.action == Action::Import ? "users import needs a FILE"
                                                               : "this command needs a user NAME");
    }
    // Without this test a rename lacking the option would go through, because run_users falls back
    // to the user name when no display name is set.
    if (u.action == Action::Rename && !u.display_name) {
        throw std::invalid_argument("users rename needs --display-name TEXT");
    }
}

}  // namespace

CommandLine parse_command_line(const std::vector<std::string>& args) {
    CommandLine cl;
    std::size_t i = 0;
    UsersOptions& u = cl.users;
    // The command word counts only as the first argument. "add-user" takes up one word, so the
    // loop starts at 1; "users add" takes up two, so it starts at 2.
    if (!args.empty() && args[0] == "add-user") {
        cl.mode = CommandLine::Mode::Users;
        u.action = Action::Add;
        i = 1;
    } else if (!args.empty() && args[0] == "users") {
        cl.mode = CommandLine::Mode::Users;
        if (args.size() < 2) throw std::invalid_argument("users needs a command, e.g. users list");
        // Help has to be caught before parse_action, which would refuse "--help" as an unknown
        // command. Later positions are handled by the loop.
        if (args[1] == "-h" || args[1] == "--help") {
            cl.mode = CommandLine::Mode::Help;
            return cl;
        }
        u.action = parse_action(args[1]);
        i = 2;
    }
    // Fixed before the loop. Inside it the mode changes only to Help or Version, and both return
    // at once, so these two flags cannot go stale.
    const bool users = cl.mode == CommandLine::Mode::Users;
    const bool serve = cl.mode == CommandLine::Mode::Serve;
    // Moves i on to the value, and the loop's own ++i then steps past it. The next word is taken
    // whatever it looks like: "--ui --listen" sets the directory to "--listen". The reference
    // points into args, so it stays valid while args is unchanged.
    const auto value = [&](const std::string& flag) -> const std::string& {
        if (i + 1 >= args.size()) throw std::invalid_argument(flag + " needs a value");
        return args[++i];
    };
    for (; i < args.size(); ++i) {
        const std::string& a = args[i];
        // Ends parsing on the spot: arguments after it are not checked, and the paths may still be
        // empty in the returned value.
        if (a == "-h" || a == "--help") {
            cl.mode = CommandLine::Mode::Help;
            return cl;
        }
        if (a == "--version") {
            cl.mode = CommandLine::Mode::Version;
            return cl;
        }
        if (a == "--accounts") {
            // The two path options belong to both modes, so they are written to both structs and
            // the caller can use either one.
            cl.serve.accounts = u.accounts = value(a);
        } else if (a == "--database") {
            cl.serve.database = u.database = value(a);
            // An empty value is refused, because an empty string means "not given" further down
            // and would silently become the default database.
            if (cl.serve.database.empty()) throw std::invalid_argument("--database needs a value");
        } else if (users && a == "--display-name" &&
                   (u.action == Action::Add || u.action == Action::Rename)) {
            u.display_name = value(a);
        } else if (users && a == "--generate" && u.action == Action::ResetPassword) {
            u.generate = true;
        } else if (users && a == "--passwords-out" && u.action == Action::Import) {
            u.passwords_out = value(a);
        } else if (users && u.action != Action::List && !a.starts_with("--") && u.name.empty()) {
            u.name = a;
        } else if (serve && a == "--listen") {
            parse_listen(value(a), cl.serve);
        } else if (serve && a == "--time-scale") {
            cl.serve.time_scale = parse_scale(value(a));
        } else if (serve && a == "--ui") {
            cl.serve.ui_dir = value(a);
        } else if (serve && a == "--max-watchers") {
            cl.serve.max_watchers = parse_max_watchers(value(a));
        } else if (serve && a == "--public-address") {
            // Repeatable options append, while for the single-valued ones the last occurrence
            // wins.
            cl.serve.public_addresses.push_back(value(a));
        } else if (serve && a == "--rtc-ports") {
            cl.serve.rtc_ports = value(a);
        } else if (serve && a == "--input-trace") {
            cl.serve.input_trace = value(a);
        } else if (serve && a == "--max-connections-per-address") {
            cl.serve.connections_per_address = parse_connections_per_address(value(a));
        } else if (serve && a == "--trusted-proxy") {
            cl.serve.trusted_proxies.push_back(value(a));
        } else {
            // Also reached by a known option in the wrong mode, such as "--listen" after "users
            // list" or "--generate" with "users add".
            throw std::invalid_argument("unknown argument: " + a);
        }
    }
    if (users) check_users(u);
    // Must come before the database default, which is worked out from this path. With only
    // --accounts given, the database therefore follows that file and not the standard location.
    if (cl.serve.accounts.empty()) cl.serve.accounts = u.accounts = default_accounts_path();
    if (cl.serve.database.empty()) {
        cl.serve.database = u.database = default_database_for(cl.serve.accounts);
    }
    return cl;
}

// A relative XDG_DATA_HOME is ignored, as if it were unset. When HOME is unset or empty too, the
// path starts at the current directory: "./.local/share/kestrix/accounts.json".
std::string default_accounts_path() {
    if (const char* xdg = std::getenv("XDG_DATA_HOME"); xdg != nullptr && xdg[0] == '/') {
        return std::string(xdg) + "/kestrix/accounts.json";
    }
    const char* home = std::getenv("HOME");
    return std::string(home != nullptr && home[0] != '\0' ? home : ".") +
           "/.local/share/kestrix/accounts.json";
}

}  // namespace kx
