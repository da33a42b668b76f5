/*
 * Prints a command-line reply and exits with its status, or else hands control to run().
 */
#include <cstdio>

#include "cli/command_line.h"
#include "run.h"

int main(int argc, char** argv) {
    if (const auto reply = reply_to_command_line({argv + 1, argv + argc})) {
        std::fputs(reply->out.c_str(), stdout);
        std::fputs(reply->err.c_str(), stderr);
        return reply->status;
    }
    run();
}
