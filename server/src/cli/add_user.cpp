#include "cli/add_user.h"

#include <termios.h>
#include <unistd.h>

#include <cstdio>
#include <iostream>
#include <string>

#include "core/accounts.h"

namespace kx {
namespace {

// Reads one line from the terminal without echo.
bool read_hidden(const char* prompt, std::string& out) {
    std::fprintf(stderr, "%s", prompt);
    std::fflush(stderr);
    termios old{};
    const bool tty = ::tcgetattr(STDIN_FILENO, &old) == 0;
    if (tty) {
        termios quiet = old;
        quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
        ::tcsetattr(STDIN_FILENO, TCSAFLUSH, &quiet);
    }
    const bool ok = static_cast<bool>(std::getline(std::cin, out));
    if (tty) ::tcsetattr(STDIN_FILENO, TCSAFLUSH, &old);
    std::fprintf(stderr, "\n");
    return ok;
}

bool read_password(std::string& password) {
    if (!::isatty(STDIN_FILENO)) {
        if (!std::getline(std::cin, password)) return false;
        if (!password.empty() && password.back() == '\r') password.pop_back();
        return true;
    }
    std::string again;
    if (!read_hidden("Password: ", password) || !read_hidden("Password again: ", again))
        return false;
    if (password != again) {
        std::fprintf(stderr, "kestrix-server: the two passwords differ; nothing was changed\n");
        return false;
    }
    return true;
}

}  // namespace

int run_add_user(const AddUserOptions& options) {
    if (!valid_user_name(options.name)) {
        std::fprintf(stderr,
                     "kestrix-server: invalid user name \"%s\": use 1 to 64 of A-Z a-z 0-9 . _ -\n",
                     options.name.c_str());
        return 2;
    }
    const std::string display = options.display_name.value_or(options.name);
    if (!valid_display_name(display)) {
        std::fprintf(stderr,
                     "kestrix-server: the display name must be 1 to 64 characters of UTF-8 text "
                     "without control characters\n");
        return 2;
    }
    AccountStore store;
    try {
        store = AccountStore::load(options.accounts);
    } catch (const AccountsError& e) {
        if (e.kind != AccountsError::Kind::Missing) {
            std::fprintf(stderr, "kestrix-server: %s; it was left untouched\n", e.what());
            return 1;
        }
    }
    if (store.contains(options.name)) {
        std::fprintf(stderr, "kestrix-server: user \"%s\" already exists in %s\n",
                     options.name.c_str(), options.accounts.c_str());
        return 1;
    }
    std::string password;
    if (!read_password(password)) {
        std::fprintf(stderr, "kestrix-server: no password given; nothing was changed\n");
        return 1;
    }
    if (password.empty()) {
        std::fprintf(stderr, "kestrix-server: the password must not be empty\n");
        return 2;
    }
    try {
        store.put(Account{options.name, display, hash_password(password)});
        store.save(options.accounts);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "kestrix-server: %s\n", e.what());
        return 1;
    }
    std::fprintf(stderr, "kestrix-server: added user \"%s\" to %s\n", options.name.c_str(),
                 options.accounts.c_str());
    return 0;
}

}  // namespace kx
