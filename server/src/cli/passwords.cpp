/*
 * Gets a password for the command line, either from a person, from piped input or from libsodium's
 * random generator. On a terminal it is asked for twice with echo off and the two entries must
 * match; otherwise a single line is taken without a prompt.
 */
#include "cli/passwords.h"

#include <sodium.h>
#include <termios.h>
#include <unistd.h>

#include <cstdio>
#include <iostream>
#include <stdexcept>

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
    // The user's Enter was not echoed, so the line break is printed here to keep the next message
    // off the prompt's line.
    std::fprintf(stderr, "\n");
    return ok;
}

}  // namespace

// An empty password still returns true; the callers refuse it with their own message.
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

std::string generate_password() {
    // Only a negative result is a failure: sodium_init returns 1 when it has run before, so
    // repeated calls during an import are fine.
    if (sodium_init() < 0) throw std::runtime_error("libsodium could not be initialised");
    static constexpr char kAlphabet[] = "abcdefghijkmnpqrstuvwxyzACDEFGHJKLMNPQRTUVWXY346789";
    // The literal ends in a NUL that must not be drawn: 52 bytes less 1 leaves 51 characters,
    // indexes 0 to 50. randombytes_uniform picks among them without the bias a plain remainder
    // would give.
    constexpr auto kSize = static_cast<std::uint32_t>(sizeof kAlphabet - 1);
    std::string out;
    for (int i = 0; i < 16; ++i) out += kAlphabet[randombytes_uniform(kSize)];
    return out;
}

}  // namespace kx
