/*
 * Adds one account to the accounts file and returns the process exit status: 2 for a bad name,
 * display name or empty password, 1 when the file, the password input or the save fails, 0 on
 * success. The cheap checks come first, then an unlocked look at the file, then the password
 * prompt and the slow hash. Only after that is the lock taken and the file loaded again, changed
 * in memory and saved. The two loads share no state, so the decision that counts is the one made
 * under the lock.
 */
#include "cli/add_user.h"

#include <termios.h>
#include <unistd.h>

#include <cstdio>
#include <iostream>
#include <optional>
#include <string>

#include "core/accounts.h"
#include "core/accounts_lock.h"

namespace kx {
namespace {

// Reads one line from the terminal without echo.
bool read_hidden(const char* prompt, std::string& out) {
    // The prompt goes to standard error, so it stays visible when standard output is redirected.
    std::fprintf(stderr, "%s", prompt);
    std::fflush(stderr);
    termios old{};
    const bool tty = ::tcgetattr(STDIN_FILENO, &old) == 0;
    if (tty) {
        termios quiet = old;
        // Only ECHO is cleared. The terminal stays in line mode, so backspace still works and
        // getline still gets a whole line.
        quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
        ::tcsetattr(STDIN_FILENO, TCSAFLUSH, &quiet);
    }
    const bool ok = static_cast<bool>(std::getline(std::cin, out));
    // Restored before the result is looked at, so echo comes back after a failed read too.
    if (tty) ::tcsetattr(STDIN_FILENO, TCSAFLUSH, &old);
    std::fprintf(stderr, "\n");
    return ok;
}

// True means a line was read, not that it holds anything: pressing Enter twice gives two equal
// empty strings, so the caller checks for an empty password.
bool read_password(std::string& password) {
    if (!::isatty(STDIN_FILENO)) {
        if (!std::getline(std::cin, password)) return false;
        // getline removes only the newline, so input ending in CR LF would otherwise leave a
        // carriage return as part of the password.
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

// The accounts file as it is now; an absent file is an empty one. Reports a bad file.
std::optional<AccountStore> load_for_writing(const AddUserOptions& options) {
    try {
        return AccountStore::load(options.accounts);
    } catch (const AccountsError& e) {
        // Only a missing file counts as empty. For the other kinds nullopt makes the callers stop,
        // so a file that could not be read is never replaced by one holding just the new user.
        if (e.kind == AccountsError::Kind::Missing) return AccountStore{};
        std::fprintf(stderr, "kestrix-server: %s; it was left untouched\n", e.what());
        return std::nullopt;
    }
}

void report_existing(const AddUserOptions& options) {
    std::fprintf(stderr, "kestrix-server: user \"%s\" already exists in %s\n", options.name.c_str(),
                 options.accounts.c_str());
}

// Works without the lock, so its answer can be out of date once the password is typed;
// run_add_user repeats the same test under the lock.
int check_can_add(const AddUserOptions& options) {
    const std::optional<AccountStore> store = load_for_writing(options);
    if (!store) return 1;
    if (store->contains(options.name)) {
        report_existing(options);
        return 1;
    }
    return 0;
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
    // A first read refuses a bad file or an existing user before asking for a password.
    if (const int status = check_can_add(options); status != 0) return status;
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
        Account account{options.name, display, hash_password(password)};
        // Hashing takes a while, so the lock is taken only for reading again and writing: another
        // run may have added a user meanwhile, and that user must be kept.
        const AccountsLock lock(options.accounts);
        std::optional<AccountStore> store = load_for_writing(options);
        if (!store) return 1;
        if (store->contains(options.name)) {
            report_existing(options);
            return 1;
        }
        // put changes only the store in memory and save writes it out. Both happen while the lock
        // is held, which lasts to the end of the try block.
        store->put(std::move(account));
        store->save(options.accounts);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "kestrix-server: %s\n", e.what());
        return 1;
    }
    std::fprintf(stderr, "kestrix-server: added user \"%s\" to %s\n", options.name.c_str(),
                 options.accounts.c_str());
    return 0;
}

}  // namespace kx
