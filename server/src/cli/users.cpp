/*
 * Carries out the users commands against the store. run_users checks the names, opens the store,
 * which may first import the old accounts file, and hands over to one function per larger action.
 * Results meant to be kept, the user table and generated passwords, go to standard output or a
 * file, while messages go to standard error. Each function returns the exit status, 2 for
 * unacceptable input and 1 for other failures, and exceptions from the store end up in run_users.
 * Other processes may change the store meanwhile, so an early lookup only saves work and the
 * result of the store call decides.
 */
#include "cli/users.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>

#include "cli/passwords.h"
#include "core/accounts.h"
#include "core/user_csv.h"
#include "store/accounts_import.h"
#include "store/open_store.h"

namespace kx {
namespace {

using Action = UsersOptions::Action;

void say(const std::string& text) { std::fprintf(stderr, "kestrix-server: %s\n", text.c_str()); }

std::string quoted(const std::string& name) { return "\"" + name + "\""; }

// The store, with the accounts file of earlier versions imported into it when it has not been.
std::unique_ptr<Store> open_for(const UsersOptions& options) {
    std::unique_ptr<Store> store = open_store(options.database);
    if (const auto imported = import_accounts_file(*store, options.accounts)) {
        say("imported " + std::to_string(imported->added.size()) + " users from " +
            options.accounts + " (left in place, unchanged)");
    }
    return store;
}

bool check_name(const std::string& name) {
    if (valid_user_name(name)) return true;
    say("invalid user name " + quoted(name) + ": use 1 to 64 of A-Z a-z 0-9 . _ -");
    return false;
}

bool check_display_name(const std::string& display) {
    if (valid_display_name(display)) return true;
    say("the display name must be 1 to 64 characters of UTF-8 text without control characters");
    return false;
}

// Gives local time, not UTC. The format makes 16 characters for a four-digit year, which is the
// width of the CREATED column in list.
std::string when(const std::optional<std::int64_t>& seconds) {
    if (!seconds) return "never";
    const std::time_t t = static_cast<std::time_t>(*seconds);
    std::tm local{};
    ::localtime_r(&t, &local);
    char text[32];
    std::strftime(text, sizeof text, "%Y-%m-%d %H:%M", &local);
    return text;
}

// Columns line up by characters, not bytes: display names are UTF-8.
std::size_t width(const std::string& s) {
    std::size_t n = 0;
    // UTF-8 continuation bytes have the form 10xxxxxx, so masking with 0xC0 gives 0x80 for them
    // and they are not counted. "Zoë" is the four bytes 5A 6F C3 AB; AB is skipped and the width
    // is 3.
    for (const char c : s) n += (static_cast<unsigned char>(c) & 0xC0) != 0x80;
    return n;
}

// Used in place of a printf width, which counts bytes. The comparison guards the unsigned
// subtraction: text wider than the column gets no padding instead of a huge count.
std::string padded(const std::string& s, std::size_t to) {
    return s + std::string(to > width(s) ? to - width(s) : 0, ' ');
}

int list(Store& store) {
    const std::vector<UserRecord> users = store.users();
    // The starting widths are those of the headings, "NAME" and "DISPLAY NAME", so short or
    // missing entries never make a column narrower than its title.
    std::size_t name_w = 4, display_w = 12;
    for (const auto& u : users) {
        name_w = std::max(name_w, width(u.name));
        display_w = std::max(display_w, width(u.display_name));
    }
    std::printf("%s  %s  %-16s  %s\n", padded("NAME", name_w).c_str(),
                padded("DISPLAY NAME", display_w).c_str(), "CREATED", "LAST SIGN-IN");
    for (const auto& u : users) {
        std::printf("%s  %s  %-16s  %s\n", padded(u.name, name_w).c_str(),
                    padded(u.display_name, display_w).c_str(), when(u.created).c_str(),
                    when(u.last_sign_in).c_str());
    }
    return 0;
}

int add(Store& store, const UsersOptions& options, const std::string& display) {
    // Refused before asking for a password; the insert below decides in the end.
    if (store.find_user(options.name)) {
        say("user " + quoted(options.name) + " already exists in " + store.where());
        return 1;
    }
    std::string password;
    if (!read_password(password)) {
        say("no password given; nothing was changed");
        return 1;
    }
    if (password.empty()) {
        say("the password must not be empty");
        return 2;
    }
    // The hash is computed before the store is called. An empty added list means that another
    // process took the name after the lookup above.
    const AddResult result =
        store.add_users({{options.name, display, hash_password(password), 0, std::nullopt}});
    if (result.added.empty()) {
        say("user " + quoted(options.name) + " already exists in " + store.where());
        return 1;
    }
    say("added user " + quoted(options.name) + " to " + store.where());
    return 0;
}

// Looks the user up first so that nobody types a password for a name that does not exist.
// set_password can still report a missing user, when it was removed in between.
int reset_password(Store& store, const UsersOptions& options) {
    if (!store.find_user(options.name)) {
        say("no user " + quoted(options.name) + " in " + store.where());
        return 1;
    }
    std::string password;
    if (options.generate) {
        password = generate_password();
    } else if (!read_password(password)) {
        say("no password given; nothing was changed");
        return 1;
    } else if (password.empty()) {
        say("the password must not be empty");
        return 2;
    }
    if (!store.set_password(options.name, hash_password(password))) {
        say("no user " + quoted(options.name) + " in " + store.where());
        return 1;
    }
    // Printed only once the store has taken the hash, so a password that was never set is not
    // shown. It is alone on standard output, so a script can capture it.
    if (options.generate) std::printf("%s\n", password.c_str());
    say("new password for " + quoted(options.name) + "; their sessions have ended");
    return 0;
}

// Created new (never over an existing file), mode 0600, before anything is written to the store.
int create_passwords_file(const std::string& path) {
    // O_EXCL makes the call fail when the path exists, a symbolic link included, so the test and
    // the creation are one step. The mode is given at creation, so the file is never readable by
    // others, not even briefly.
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) {
        say("cannot create " + path + ": " + std::strerror(errno) +
            (errno == EEXIST ? " (give a new file; an old one is never overwritten)" : "") +
            "; nothing was imported");
    }
    return fd;
}

// write may take only part of the text, so the loop goes on from the bytes already done and
// retries when a signal interrupts it. True also means that fsync succeeded, which it does not on
// a pipe or terminal.
bool write_all(int fd, const std::string& text) {
    for (std::size_t done = 0; done < text.size();) {
        const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        done += static_cast<std::size_t>(n);
    }
    return ::fsync(fd) == 0;
}

// The order limits what a failure leaves behind: the whole CSV is parsed first, then the password
// file is created, and only then is the store changed. A bad line or an unusable output path thus
// stops the import with no user added.
int import_csv(Store& store, const UsersOptions& options) {
    std::ifstream in(options.name, std::ios::binary);
    if (!in) {
        say("cannot open " + options.name + ": " + std::strerror(errno));
        return 1;
    }
    std::ostringstream text;
    text << in.rdbuf();
    std::vector<CsvUser> listed;
    try {
        listed = parse_user_csv(text.str());
    } catch (const CsvError& e) {
        say(options.name + ", " + e.what() + "; nothing was imported");
        return 1;
    }
    int out = STDOUT_FILENO;
    if (!options.passwords_out.empty()) {
        out = create_passwords_file(options.passwords_out);
        if (out < 0) return 1;
    }
    // Closes the password file on each way out, exceptions included, and leaves standard output
    // open.
    struct Close {
        int fd;
        ~Close() {
            if (fd != STDOUT_FILENO) ::close(fd);
        }
    } close_out{out};

    std::vector<UserRecord> users;
    // Holds the plain passwords until they are written out, since the records carry only hashes.
    // Having an entry here also marks a name as new at the first lookup.
    std::map<std::string, std::string> passwords;
    for (const CsvUser& u : listed) {
        if (store.find_user(u.name)) continue;  // reported below, with any added meanwhile
        passwords[u.name] = generate_password();
        // Skipping known users above saves a slow hash for each of them when a list is imported
        // again.
        users.push_back({u.name, u.display_name, hash_password(passwords[u.name]), 0, {}});
    }
    AddResult result;
    try {
        result = store.add_users(users);
    } catch (...) {
        // Removes the file just created, which holds no passwords yet. Left there, it would make a
        // second try with the same path fail on O_EXCL.
        if (out != STDOUT_FILENO) ::unlink(options.passwords_out.c_str());
        throw;
    }
    for (const CsvUser& u : listed) {
        // Adds the names skipped before the insert to those the store itself refused. Say ann, bob
        // and cy are listed, ann exists and another run adds bob meanwhile: the store returns bob
        // as existing, this loop appends ann, and only cy is in added.
        if (!passwords.contains(u.name)) result.existing.push_back(u.name);
    }
    for (const std::string& name : result.existing) {
        say("user " + quoted(name) + " exists already: left as it was");
    }
    std::string lines;
    // Built from the names really added, so a password generated for someone who turned out to
    // exist is never handed out.
    for (const std::string& name : result.added) lines += name + "," + passwords[name] + "\n";
    say("added " + std::to_string(result.added.size()) + " users to " + store.where() +
        (result.added.empty()   ? ""
         : out == STDOUT_FILENO ? "; their passwords follow (name,password), shown only this once"
                                : "; their passwords are in " + options.passwords_out));
    // write_all bypasses the stdio buffer, so anything still held there must go out first to keep
    // the order.
    std::fflush(stdout);
    // A false result is not acted on for standard output, where the fsync in write_all fails on a
    // pipe or terminal even after the text went out.
    if (!write_all(out, lines) && out != STDOUT_FILENO) {
        say("the users were added, but writing " + options.passwords_out + " failed (" +
            std::strerror(errno) + "): give them new ones with users reset-password --generate");
        return 1;
    }
    return 0;
}

}  // namespace

int run_users(const UsersOptions& options) {
    // List has no name and for import the field is a file path, so neither is held to the user
    // name rules. These checks come before the store is opened, so a bad name causes no import of
    // the old file.
    if (options.action != Action::List && options.action != Action::Import &&
        !check_name(options.name)) {
        return 2;
    }
    // Only an absent option falls back to the user name; an option given as empty text stays empty
    // and goes to the check below.
    const std::string display = options.display_name.value_or(options.name);
    if ((options.action == Action::Add || options.action == Action::Rename) &&
        !check_display_name(display)) {
        return 2;
    }
    try {
        // Owned here for the whole command; the action functions only borrow it by reference.
        const std::unique_ptr<Store> store = open_for(options);
        switch (options.action) {
            case Action::List:
                return list(*store);
            case Action::Add:
                return add(*store, options, display);
            case Action::Remove:
                if (!store->remove_user(options.name)) {
                    say("no user " + quoted(options.name) + " in " + store->where());
                    return 1;
                }
                say("removed user " + quoted(options.name) + "; their sessions have ended");
                return 0;
            case Action::Rename:
                if (!store->set_display_name(options.name, display)) {
                    say("no user " + quoted(options.name) + " in " + store->where());
                    return 1;
                }
                say("user " + quoted(options.name) + " is now shown as " + quoted(display));
                return 0;
            case Action::ResetPassword:
                return reset_password(*store, options);
            case Action::Import:
                return import_csv(*store, options);
        }
    } catch (const AccountsError& e) {
        say(std::string(e.what()) + "; it was left untouched");
    } catch (const std::exception& e) {
        say(e.what());
    }
    // Reached after either handler, since each case in the switch returns its own status.
    return 1;
}

}  // namespace kx
