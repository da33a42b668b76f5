// Passwords on the command line: read from the terminal without echo (twice), or as one line of
// standard input, or made up at random.
#pragma once

#include <string>

namespace kx {

// False (with a message on standard error) when none was given or the two differ.
bool read_password(std::string& password);

// 16 characters from an alphabet without look-alikes (about 90 bits): typed from a printout.
std::string generate_password();

}  // namespace kx
