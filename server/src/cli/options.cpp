#include "cli/options.h"

#include <charconv>
#include <cstdlib>
#include <stdexcept>

namespace kx {

const char* const kUsage =
    "usage: kestrix-server [--listen HOST:PORT] [--accounts FILE] [--time-scale N] [--ui DIR]\n"
    "                     [--max-watchers N] [--input-trace FILE]\n"
    "                     [--max-connections-per-address N] [--trusted-proxy ADDR[/PREFIX]]...\n"
    "                     [--public-address ADDR]... [--rtc-ports MIN-MAX]\n"
    "       kestrix-server add-user NAME [--display-name TEXT] [--accounts FILE]\n"
    "       kestrix-server --help | --version\n"
    "\n"
    "  --listen HOST:PORT  address to serve on (default 127.0.0.1:8040; a LAN needs 0.0.0.0:8040)\n"
    "  --accounts FILE     accounts file (default $XDG_DATA_HOME/kestrix/accounts.json)\n"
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
    "add-user reads the password from the terminal, or one line from standard input.\n";

namespace {

void parse_listen(const std::string& text, ServeOptions& out) {
    const auto colon = text.rfind(':');
    if (colon == std::string::npos || colon == 0) {
        throw std::invalid_argument("--listen needs HOST:PORT, for example 127.0.0.1:8040");
    }
    std::string host = text.substr(0, colon);
    if (host.size() > 2 && host.front() == '[' && host.back() == ']')
        host = host.substr(1, host.size() - 2);
    int port = -1;
    const std::string port_text = text.substr(colon + 1);
    const auto [end, ec] =
        std::from_chars(port_text.data(), port_text.data() + port_text.size(), port);
    if (ec != std::errc() || end != port_text.data() + port_text.size() || port < 0 ||
        port > 65535) {
        throw std::invalid_argument("--listen has an invalid port: " + port_text);
    }
    out.host = host;
    out.port = port;
}

double parse_scale(const std::string& text) {
    char* end = nullptr;
    const double v = std::strtod(text.c_str(), &end);
    if (end == text.c_str() || *end != '\0' || !(v > 0) || v > 10'000) {
        throw std::invalid_argument("--time-scale needs a number above 0 (and at most 10000)");
    }
    return v;
}

int parse_max_watchers(const std::string& text) {
    int v = -1;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
    if (ec != std::errc() || end != text.data() + text.size() || v < 0 || v > 1000) {
        throw std::invalid_argument("--max-watchers needs a whole number from 0 to 1000");
    }
    return v;
}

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

CommandLine parse_command_line(const std::vector<std::string>& args) {
    CommandLine cl;
    std::size_t i = 0;
    if (!args.empty() && args[0] == "add-user") {
        cl.mode = CommandLine::Mode::AddUser;
        i = 1;
    }
    const auto value = [&](const std::string& flag) -> const std::string& {
        if (i + 1 >= args.size()) throw std::invalid_argument(flag + " needs a value");
        return args[++i];
    };
    for (; i < args.size(); ++i) {
        const std::string& a = args[i];
        if (a == "-h" || a == "--help") {
            cl.mode = CommandLine::Mode::Help;
            return cl;
        }
        if (a == "--version") {
            cl.mode = CommandLine::Mode::Version;
            return cl;
        }
        if (a == "--accounts") {
            cl.serve.accounts = cl.add_user.accounts = value(a);
        } else if (cl.mode == CommandLine::Mode::AddUser && a == "--display-name") {
            cl.add_user.display_name = value(a);
        } else if (cl.mode == CommandLine::Mode::AddUser && !a.starts_with("--") &&
                   cl.add_user.name.empty()) {
            cl.add_user.name = a;
        } else if (cl.mode == CommandLine::Mode::Serve && a == "--listen") {
            parse_listen(value(a), cl.serve);
        } else if (cl.mode == CommandLine::Mode::Serve && a == "--time-scale") {
            cl.serve.time_scale = parse_scale(value(a));
        } else if (cl.mode == CommandLine::Mode::Serve && a == "--ui") {
            cl.serve.ui_dir = value(a);
        } else if (cl.mode == CommandLine::Mode::Serve && a == "--max-watchers") {
            cl.serve.max_watchers = parse_max_watchers(value(a));
        } else if (cl.mode == CommandLine::Mode::Serve && a == "--public-address") {
            cl.serve.public_addresses.push_back(value(a));
        } else if (cl.mode == CommandLine::Mode::Serve && a == "--rtc-ports") {
            cl.serve.rtc_ports = value(a);
        } else if (cl.mode == CommandLine::Mode::Serve && a == "--input-trace") {
            cl.serve.input_trace = value(a);
        } else if (cl.mode == CommandLine::Mode::Serve && a == "--max-connections-per-address") {
            cl.serve.connections_per_address = parse_connections_per_address(value(a));
        } else if (cl.mode == CommandLine::Mode::Serve && a == "--trusted-proxy") {
            cl.serve.trusted_proxies.push_back(value(a));
        } else {
            throw std::invalid_argument("unknown argument: " + a);
        }
    }
    if (cl.mode == CommandLine::Mode::AddUser && cl.add_user.name.empty()) {
        throw std::invalid_argument("add-user needs a user NAME");
    }
    if (cl.serve.accounts.empty())
        cl.serve.accounts = cl.add_user.accounts = default_accounts_path();
    return cl;
}

std::string default_accounts_path() {
    if (const char* xdg = std::getenv("XDG_DATA_HOME"); xdg != nullptr && xdg[0] == '/') {
        return std::string(xdg) + "/kestrix/accounts.json";
    }
    const char* home = std::getenv("HOME");
    return std::string(home != nullptr && home[0] != '\0' ? home : ".") +
           "/.local/share/kestrix/accounts.json";
}

}  // namespace kx
